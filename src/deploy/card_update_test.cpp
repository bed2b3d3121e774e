// Local agent card update after a deploy.
#include "deploy/card_update.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>

#include "support/fs.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;

// Checks the local card update from its small helpers up to the interactive loop. Flag parsing,
// path lookup, indent detection and the webApps queries run on literal input, and insertWebApp is
// compared byte for byte with the expected card. The fixture tests then run
// maybeUpdateLocalAgentCards on real files in a temporary directory, with scripted answers as its
// input. They compare both output streams as well as the files, so the wording of a prompt or
// warning is part of what is fixed here.
TEST(ParseCardPathFlags, Values) {
  // The split is at the first "=", so "x=a=b" gives agent x and path "a=b". White space around the
  // agent and the path is dropped.
  auto ok = parseCardPathFlags(
      {"echo=../echo/agent-card.json", " chat = /abs/card.json ", "echo=../other.json", "x=a=b"});
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(*ok, (CardPaths{{"chat", "/abs/card.json"}, {"echo", "../other.json"}, {"x", "a=b"}}));
  for (const char* bad : {"echo", "=x", "echo=", " = ", ""}) {
    SCOPED_TRACE(bad);
    // A good value goes first to show that one malformed value fails the whole call, with no
    // partial map returned.
    auto r = parseCardPathFlags({"ok=1", bad});
    ASSERT_FALSE(r.has_value());
    // The message quotes the value as it was given, so " = " keeps its spaces although it is blank
    // once trimmed.
    EXPECT_EQ(r.error().what(),
              std::string("--card-path \"") + bad + "\" is malformed; expected <agent>=<path>");
  }
}

TEST(ResolveLocalCardPath, OverrideThenConfigThenSibling) {
  testing::TempDir dir;
  // Relative paths start from here: "../cards/echo.json" means cards/echo.json beside shop, and
  // the sibling card of echo is ../echo/agent-card.json.
  const fs::path cwd = dir.path() / "shop";
  fs::create_directories(cwd);
  const auto sibling = dir.Write("echo/agent-card.json", "{}");
  const auto custom = dir.Write("cards/echo.json", "{}");
  struct Case {
    const char* name;
    CardPaths config;
    CardPaths overrides;
    fs::path want;
    const char* warning;
  };
  // A configured path that is missing ends the search. In "missing override" both the config path
  // and the sibling card exist, yet the result is empty with one warning. An empty override is
  // different: it counts as not given.
  const Case cases[] = {
      {"sibling", {}, {}, sibling, ""},
      {"config relative", {{"echo", "../cards/echo.json"}}, {}, custom, ""},
      {"override beats config",
       {{"echo", "../nope.json"}},
       {{"echo", custom.string()}},
       custom,
       ""},
      {"empty override falls through", {}, {{"echo", ""}}, sibling, ""},
      {"missing override",
       {{"echo", "../cards/echo.json"}},
       {{"echo", "../gone.json"}},
       {},
       "Warning: --card-path echo=\"../gone.json\" does not exist; skipping card update\n"},
      {"missing config path",
       {{"echo", "gone.json"}},
       {},
       {},
       "Warning: agentCardPaths[echo] = \"gone.json\" does not exist; skipping card update\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream warnings;
    // Paths compare by their elements, not by the file they reach, so a result that still held
    // "shop/.." would not match.
    EXPECT_EQ(resolveLocalCardPath(cwd, "echo", c.config, c.overrides, warnings), c.want);
    EXPECT_EQ(warnings.str(), c.warning);
  }
  // With nothing configured and no sibling directory, the lookup returns an empty path without a
  // warning.
  std::ostringstream quiet;
  EXPECT_EQ(resolveLocalCardPath(cwd, "other", {}, {}, quiet), fs::path());
  EXPECT_EQ(quiet.str(), "");
  // The cleaning is purely textual, since /p/shop need not exist. The absolute path on the next
  // line keeps its "..".
  EXPECT_EQ(resolveAbs("/p/shop", "../echo/./card.json"), fs::path("/p/echo/card.json"));
  EXPECT_EQ(resolveAbs("/p/shop", "/abs/../card.json"), fs::path("/abs/../card.json"));
}

TEST(DetectIndent, FromTheLineAfterTheFirstBrace) {
  struct Case {
    const char* card;
    const char* want;
  };
  // The default of two spaces covers three situations: no line after the brace, a line that starts
  // without white space, and no brace at all.
  const Case cases[] = {
      {"{\n    \"a\": 1\n}", "    "},
      {"{\n\t\"a\": 1\n}", "\t"},
      {"{\n \t\"a\": 1\n}", " \t"},
      {"{\"a\": 1}", "  "},
      {"{\n\"a\": 1\n}", "  "},
      {"[]\n", "  "},
      {"", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(detectIndent(c.card), c.want);
  }
}

std::string Apps(size_t n) {
  std::string out = R"({"identity": {"webApps": [)";
  for (size_t i = 0; i < n; ++i) {
    out += (i == 0 ? "" : ",") + std::string(R"({"url": "https://a)") + std::to_string(i) +
           R"(.example", "label": "a"})";
  }
  return out + "]}}";
}

TEST(CardWebApps, PresenceAndCap) {
  struct Case {
    std::string card;
    bool present;
    bool full;
  };
  // Presence needs an object entry with exactly the same url, so a trailing slash or a bare string
  // does not count. An identity or webApps of another type reads as holding no entries and is not
  // an error. A list already over the limit, at 26, is full too.
  const Case cases[] = {
      {R"({"identity": {"webApps": [{"url": "https://shop.example"}]}})", true, false},
      {R"({"identity": {"webApps": [{"url": "https://shop.example/"}]}})", false, false},
      {R"({"identity": {"webApps": ["https://shop.example"]}})", false, false},
      {R"({"identity": {"webApps": {"url": "https://shop.example"}}})", false, false},
      {R"({"identity": "x"})", false, false},
      {R"({})", false, false},
      {Apps(24), false, false},
      {Apps(25), false, true},
      {Apps(26), false, true},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because the cards from Apps run to many entries.
    SCOPED_TRACE(c.card.substr(0, 60));
    auto has = cardContainsWebApp(c.card, "https://shop.example");
    ASSERT_TRUE(has.has_value()) << has.error().what();
    EXPECT_EQ(has->present, c.present);
    auto full = cardWebAppsAtCap(c.card);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, c.full);
  }
  // Broken JSON and valid JSON whose root is not an object are both errors, unlike a wrong type
  // further down.
  for (const char* bad : {"{", "[1]", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cardContainsWebApp(bad, "u").has_value());
    EXPECT_FALSE(cardWebAppsAtCap(bad).has_value());
  }
}

TEST(InsertWebApp, AddsOnlyTheEntry) {
  struct Case {
    const char* name;
    std::string card;
    const char* indent;
    std::string want;
    bool insertion;  // the change is one run of added bytes
  };
  // The spaced form is expected when a one-line list sits in a card that spans lines, the compact
  // form when the whole card is one line.
  const std::string entry = "{\"url\": \"https://s.example\", \"label\": \"shop\"}";
  const std::string compact = R"({"url":"https://s.example","label":"shop"})";
  // Values such as 1.0, 1.50 and "<&>" are there because parsing and writing the card again could
  // change their spelling. They must come out as they went in.
  const Case cases[] = {
      {"a one-line list in a card on lines: the entry joins that line",
       "{\n\t\"z\": 1.0,\n\t\"identity\": {\"webApps\": [{\"url\": \"https://a.example\"}], "
       "\"b\": \"<&>\"},\n\t\"big\": 12345678901234, \"f\": 0.5\n}",
       "\t",
       "{\n\t\"z\": 1.0,\n\t\"identity\": {\"webApps\": [{\"url\": \"https://a.example\"}, " +
           entry + "], \"b\": \"<&>\"},\n\t\"big\": 12345678901234, \"f\": 0.5\n}",
       true},
      {"a list on lines: the entry on lines of its own, members in their order",
       "{\n  \"identity\": {\n    \"webApps\": [\n      {\n        \"url\": "
       "\"https://a.example\",\n"
       "        \"label\": \"a\"\n      }\n    ],\n    \"agentName\": \"echo\"\n  },\n"
       "  \"capabilities\": {}\n}\n",
       "  ",
       "{\n  \"identity\": {\n    \"webApps\": [\n      {\n        \"url\": "
       "\"https://a.example\",\n"
       "        \"label\": \"a\"\n      },\n      {\n        \"url\": \"https://s.example\",\n"
       "        \"label\": \"shop\"\n      }\n    ],\n    \"agentName\": \"echo\"\n  },\n"
       "  \"capabilities\": {}\n}\n",
       true},
      {"an empty list", "{\n  \"identity\": {\n    \"webApps\": []\n  }\n}", "  ",
       "{\n  \"identity\": {\n    \"webApps\": [\n      {\n        \"url\": "
       "\"https://s.example\",\n"
       "        \"label\": \"shop\"\n      }\n    ]\n  }\n}",
       true},
      {"webApps made at the end of identity, tabs kept",
       "{\n\t\"identity\": {\n\t\t\"agentName\": \"echo\"\n\t},\n\t\"io\": {}\n}\n", "\t",
       "{\n\t\"identity\": {\n\t\t\"agentName\": \"echo\",\n\t\t\"webApps\": [\n\t\t\t{\n"
       "\t\t\t\t\"url\": \"https://s.example\",\n\t\t\t\t\"label\": \"shop\"\n\t\t\t}\n\t\t]\n"
       "\t},\n\t\"io\": {}\n}\n",
       true},
      {"identity made at the end of a one-line card", R"({"name":"echo"})", "  ",
       R"({"name":"echo","identity":{"webApps":[)" + compact + "]}}", true},
      {"an empty card on lines", "{\n}\n", "",
       "{\n  \"identity\": {\n    \"webApps\": [\n      {\n        \"url\": "
       "\"https://s.example\",\n"
       "        \"label\": \"shop\"\n      }\n    ]\n  }\n}\n",
       true},
      {"a list of another type is replaced where it stands",
       R"({"identity":{"webApps":"x","n":[]}})", "",
       R"({"identity":{"webApps":[)" + compact + R"(],"n":[]}})", false},
      {"an identity of another type is replaced where it stands",
       "{\n    \"identity\": 7,\n    \"a\": 1.50\n}\n", "    ",
       "{\n    \"identity\": {\n        \"webApps\": [\n            {\n                \"url\": "
       "\"https://s.example\",\n                \"label\": \"shop\"\n            }\n        ]\n"
       "    },\n    \"a\": 1.50\n}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = insertWebApp(c.card, "https://s.example", "shop", c.indent);
    ASSERT_TRUE(out.has_value()) << out.error().what();
    EXPECT_EQ(*out, c.want);
    // Replacing a value of another type removes bytes, so those two cases are checked against the
    // full text alone.
    if (c.insertion) {
      // std::mismatch below reads as many bytes from the result as the card has, so the result
      // must be at least that long. This has to stop the test, not just record a failure.
      ASSERT_GT(out->size(), c.card.size());
      const size_t at = static_cast<size_t>(
          std::mismatch(c.card.begin(), c.card.end(), out->begin()).first - c.card.begin());
      // Cutting the added bytes out at the first difference must give back the card. For "{\n}\n"
      // the first difference is at 2, and the last two bytes "}\n" follow the cut. The point found
      // may lie after the real insertion point when the new text starts with the same bytes, but
      // the check still holds.
      EXPECT_EQ(out->substr(0, at) + out->substr(at + out->size() - c.card.size()), c.card);
    }
  }
}

TEST(InsertWebApp, EscapesTheEntryAndRefusesTextItCannotPlace) {
  // The "&" of the URL and the angle brackets of the label are escaped, while "/", "?" and "="
  // stay as they are.
  auto escaped =
      insertWebApp(R"({"identity":{"webApps":[]}})", "https://s.example/?a=1&b=2", "<shop>", "");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().what();
  EXPECT_EQ(*escaped, R"({"identity":{"webApps":[{"url":"https://s.example/?a=1\u0026b=2",)"
                      R"("label":"\u003cshop\u003e"}]}})");
  // The last card is valid JSON after a UTF-8 byte order mark, and it is refused as well.
  for (const char* bad : {"{", "[1]", "\xEF\xBB\xBF{\"a\": 1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(insertWebApp(bad, "https://s.example", "shop", "").has_value());
  }
}

class CardUpdateTest : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so cwd_ already points into the temporary directory.
  CardUpdateTest() { fs::create_directories(cwd_); }
  // Runs one update with the current cwd_, config_paths_ and url_, which tests change between
  // calls. It returns the output stream and leaves the error stream in err_, replacing that of the
  // run before.
  std::string Update(const std::string& input, std::vector<std::string> agents,
                     CardPaths overrides = {}) {
    CardUpdate u{cwd_, std::move(agents), config_paths_, std::move(overrides), url_};
    testing::TestContext tc(input);
    // Skipped cards and failed writes still give success. Problems are seen in err_ alone.
    EXPECT_TRUE(maybeUpdateLocalAgentCards(tc.ctx(), u).has_value());
    err_ = tc.err();
    return tc.out();
  }
  // The label is fixed as "shop", so this matches only while cwd_ has that name.
  std::string Snippet(const std::string& agent) const {
    return "The agent '" + agent +
           "' card was not found locally. Ask the owner to add this entry to identity.webApps:"
           "\n\n  {\n    \"url\": \"" +
           url_ + "\",\n    \"label\": \"shop\"\n  }\n\n";
  }
  std::string Prompt(const std::string& agent) const {
    return "Add " + url_ + " to identity.webApps of " + agent + "'s card? [Y/n] ";
  }

  // Must be declared before cwd_, whose initialiser uses it.
  testing::TempDir dir_;
  fs::path cwd_ = dir_.path() / "shop";
  CardPaths config_paths_;
  std::string url_ = "https://shop.example.net";
  std::string err_;
};

TEST_F(CardUpdateTest, AsksPerAgentAndWritesOnYes) {
  const auto echo = dir_.Write("echo/agent-card.json", "{\n    \"name\": \"echo\"\n}\n");
  const auto chat = dir_.Write("chat/agent-card.json", R"({"name":"chat"})");
  const auto skip = dir_.Write("skip/agent-card.json", R"({"name":"skip"})");
  // The empty line accepts the default for echo. gone has no card, so it asks nothing and uses up
  // no answer; "no" goes to skip, and chat meets the end of the input.
  const std::string out = Update("\nno\n", {"echo", "gone", "skip", "chat"});
  // The question for chat is printed before the end of input is noticed, so it appears here while
  // the note about it goes to the error stream.
  EXPECT_EQ(out, Prompt("echo") + "Updated " + echo.string() +
                     " — re-run 'kestal publish' from echo/ to push the change.\n" +
                     Snippet("gone") + Prompt("skip") + Prompt("chat"));
  EXPECT_EQ(err_,
            "Note: skipping card update for chat (no interactive stdin). Pass "
            "--no-card-update to silence this prompt; copy-pasteable snippet:\n" +
                Snippet("chat"));
  // The card's own indent of four spaces is used at each new level, down to 16 for the url line.
  EXPECT_EQ(dir_.Read("echo/agent-card.json"),
            "{\n    \"name\": \"echo\",\n    \"identity\": {\n        \"webApps\": [\n"
            "            {\n                \"url\": \"https://shop.example.net\",\n"
            "                \"label\": \"shop\"\n            }\n        ]\n    }\n}\n");
  EXPECT_EQ(dir_.Read("skip/agent-card.json"), R"({"name":"skip"})");
  EXPECT_EQ(dir_.Read("chat/agent-card.json"), R"({"name":"chat"})");
}

TEST_F(CardUpdateTest, PresentFullAndBrokenCardsAreLeftAlone) {
  const std::string present =
      "{\"identity\":{\"webApps\":[{\"url\":\"https://shop.example.net\",\"label\":\"x\"}]}}";
  dir_.Write("same/agent-card.json", present);
  dir_.Write("full/agent-card.json", Apps(25));
  dir_.Write("broken/agent-card.json", "{");
  dir_.Write("almost/agent-card.json", Apps(24));
  // One answer is enough, because almost is the only agent that gets a question.
  const std::string out = Update("y\n", {"same", "full", "broken", "almost"});
  EXPECT_EQ(out, Prompt("almost") + "Updated " + (dir_.path() / "almost/agent-card.json").string() +
                     " — re-run 'kestal publish' from almost/ to push the change.\n");
  EXPECT_EQ(dir_.Read("same/agent-card.json"), present);
  EXPECT_EQ(dir_.Read("full/agent-card.json"), Apps(25));
  // Only the start is compared, since the parser's own message follows. It also shows that same,
  // which comes first, causes no warning.
  EXPECT_TRUE(err_.starts_with(
      "Warning: skipping card update for full — identity.webApps already has 25 entries (the "
      "maximum). Remove an entry or add https://shop.example.net manually.\nWarning: parse " +
      (dir_.path() / "broken/agent-card.json").string() + ": "))
      << err_;
  // The 24 entries and the new one make 25, so the card is now full.
  auto after = cardWebAppsAtCap(dir_.Read("almost/agent-card.json"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

TEST_F(CardUpdateTest, UrlAndLabelChecksStopTheWholeUpdate) {
  dir_.Write("echo/agent-card.json", "{}");
  url_ = "http://example.com";
  // The URL is checked before any question, so the waiting "y" is not used and the output stays
  // empty.
  EXPECT_EQ(Update("y\n", {"echo"}), "");
  EXPECT_EQ(err_,
            "Warning: skipping card update — deployed URL \"http://example.com\" is not a "
            "valid webApp URL: url \"http://example.com\": http:// is only allowed for "
            "loopback hosts (localhost, 127.0.0.1, [::1])\n");

  url_ = "https://shop.example.net";
  // One character over the limit of 80. The label is the name of the project directory, so the
  // directory has to be renamed to test it.
  const std::string long_name(81, 'a');
  cwd_ = dir_.path() / long_name;
  fs::create_directories(cwd_);
  EXPECT_EQ(Update("y\n", {"echo"}), "");
  EXPECT_EQ(err_, "Warning: skipping card update — derived webApp label \"" + long_name +
                      "\" is 81 chars, exceeds the 80-char limit. Rename the project directory "
                      "or add the entry manually.\n");
  EXPECT_EQ(dir_.Read("echo/agent-card.json"), "{}");

  // 80 two-byte characters are 80 characters.
  std::string wide;
  // The name takes 160 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 80; ++i) {
    wide += "\xC3\xA9";
  }
  cwd_ = dir_.path() / wide;
  fs::create_directories(cwd_);
  EXPECT_EQ(Update("y\n", {"echo"}),
            Prompt("echo") + "Updated " + (dir_.path() / "echo/agent-card.json").string() +
                " — re-run 'kestal publish' from echo/ to push the change.\n");
  EXPECT_EQ(err_, "");
}

TEST_F(CardUpdateTest, ReplacesTheCardWholeKeepingModeAndLink) {
  // The mode 0640 is set explicitly so that a replacement file with other permissions would be
  // noticed at the end.
  const auto real = dir_.Write("cards/echo.json", R"({"name":"echo"})", fs::perms(0640));
  fs::create_directories(dir_.path() / "echo");
  fs::create_symlink(real, dir_.path() / "echo/agent-card.json");

  // A write that fails before the rename leaves the old card and no temporary file.
  support::SetRenameHookForTesting([](const fs::path&, const fs::path&) {
    return Expected<void>(Fail("rename: no space left on device"));
  });
  EXPECT_EQ(Update("y\n", {"echo"}), Prompt("echo"));
  // The hook stays set until it is cleared, and the second update needs the real rename.
  support::SetRenameHookForTesting(nullptr);
  // The warning names the path of the link, not the file it points to.
  EXPECT_EQ(err_, "Warning: write " + (dir_.path() / "echo/agent-card.json").string() +
                      ": rename: no space left on device\n");
  EXPECT_EQ(dir_.Read("cards/echo.json"), R"({"name":"echo"})");
  EXPECT_EQ(testing::ListDir(dir_.path() / "cards"), std::vector<std::string>{"echo.json"});

  const std::string out = Update("y\n", {"echo"});
  EXPECT_TRUE(out.ends_with(" to push the change.\n")) << out;
  // is_symlink looks at the link itself. A rename onto the link's own path would have left a plain
  // file here and the old text in cards/echo.json.
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "echo/agent-card.json"));
  EXPECT_NE(dir_.Read("cards/echo.json").find("https://shop.example.net"), std::string::npos);
  EXPECT_EQ(testing::FileMode(real), 0640);
}

}  // namespace
}  // namespace kestal::deploy
