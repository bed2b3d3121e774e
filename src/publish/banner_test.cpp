// Output helpers of publish and register.
#include "publish/banner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/strings.h"
#include "testing/test_context.h"

namespace kestal::publish {
namespace {

// Pins down the exact text that publish and register print, and which agent addresses are accepted
// for display. Tables of inputs and expected results go through one helper at a time, with
// SCOPED_TRACE naming the failing row, and the printing functions write into string streams whose
// contents are compared. The address tests build on each other: cleaning one URL, picking one out
// of a response body, then the fallback that reads origins from the context and its environment.
TEST(FormatUSD, NormalisesAmounts) {
  // Amounts are rounded to six decimals before trailing zeros go: "0.0000005" rounds up to
  // "$0.000001", "0.00000049" drops to "$0", and "9.9999999" carries into "$10". One leading "$"
  // and outer spaces are tolerated around a number. Text that still isn't a number comes back
  // unchanged behind a new "$", so " 1.2.3" keeps its leading space and "$$1" gains a third sign.
  const std::pair<std::string, std::string> cases[] = {
      {"0.100000", "$0.1"},
      {"25.000000", "$25"},
      {"0.000000", "$0"},
      {" $1.50 ", "$1.5"},
      {"0.0000005", "$0.000001"},
      {"0.00000049", "$0"},
      {"9.9999999", "$10"},
      {"-0.5", "$-0.5"},
      {"007.250", "$7.25"},
      {".5", "$0.5"},
      {"12", "$12"},
      {"abc", "$abc"},
      {" 1.2.3", "$ 1.2.3"},
      {"$$1", "$$$1"},
      {"", "$"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(formatUSD(in), want);
  }
}

TEST(MoneyGtZero, OnlyPresentPositiveAmounts) {
  // Uses the same tolerant reading as formatUSD: "$2" and " 3.5 " count as amounts. Text that
  // isn't a number is treated like an absent price, not as an error.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0.000000", false}, {"0", false}, {"-1", false},
      {"x", false},          {"0.000001", true},  {"$2", true}, {" 3.5 ", true},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("<absent>"));
    EXPECT_EQ(moneyGtZero(in), want);
  }
}

TEST(VisibleText, SkipsEscapesAndCountsCharacters) {
  EXPECT_EQ(visibleRuneCount("\033[1mabc\033[0m"), 3u);
  EXPECT_EQ(visibleRuneCount("h\u00e9llo \u2014"), 7u);
  EXPECT_EQ(visibleRuneCount("\033[38;5;12mx"), 1u);
  // A sequence cut off before its final letter still takes no columns, so the "1" is not counted
  // as text.
  EXPECT_EQ(visibleRuneCount("\033[1"), 0u);
  // Three visible columns in 51 leave 48, and half of that is the 24 spaces; the escape bytes must
  // not shrink the padding.
  EXPECT_EQ(centerText("\033[1mabc\033[0m", 51), std::string(24, ' ') + "\033[1mabc\033[0m");
  // An odd remainder rounds down: 9 - 4 = 5 gives two spaces.
  EXPECT_EQ(centerText("abcd", 9), "  abcd");
  EXPECT_EQ(centerText("abcd", 4), "abcd");
  // Text wider than the field is neither cut nor padded; an unsigned 4 - 6 must not turn into a
  // huge padding.
  EXPECT_EQ(centerText("abcdef", 4), "abcdef");
  // A wide name takes two columns a character, so it gets less padding.
  EXPECT_EQ(centerText("\033[1m\u6f22\u5b57\033[0m", 51),
            std::string(23, ' ') + "\033[1m\u6f22\u5b57\033[0m");
  // The emoji counts two columns, so the text is 4 wide and (10 - 4) / 2 = 3 spaces go in front.
  EXPECT_EQ(centerText("\U0001F680ab", 10), "   \U0001F680ab");
}

TEST(SuccessLogo, ElevenLinesAroundTheCaption) {
  // The caption is centred in 51 columns: "weather_bot" has 11, so (51 - 11) / 2 = 20 spaces. A
  // blank name selects the 16-column fallback, which gets 17 spaces and no bold.
  for (const auto& [name, caption] :
       {std::pair<std::string, std::string>{"weather_bot",
                                            std::string(20, ' ') + "\033[1mweather_bot\033[0m"},
        {" ", std::string(17, ' ') + "Agent published!"}}) {
    SCOPED_TRACE(name);
    const std::string logo = kestalSuccessLogo(name);
    // A trailing line feed would add an empty 24th element to the split below.
    ASSERT_FALSE(logo.ends_with("\n"));
    const auto lines = support::Split(logo, "\n");
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[11], caption);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 11) {
        continue;
      }
      const std::string& line = lines[i];
      // The line may hold only spaces and '#', so its byte count is also its width in columns.
      EXPECT_LE(line.size(), 45u) << i;
      EXPECT_NE(line.find('#'), std::string::npos) << i;
      EXPECT_EQ(line.find_first_not_of(" #"), std::string::npos) << i;
      EXPECT_EQ(line, lines[22 - i]) << i;  // the lower half mirrors the upper one
    }
  }
}

TEST(PublishSummary, ShowsPaidDetailsOnlyForPaidAgents) {
  struct Case {
    Promotion promotion;
    std::string want;
  };
  const std::string head = "\nPublishing bot...\n";
  // The free row carries a price and a trial count that must not be printed. In the paid rows, a
  // price of "0.000000", an absent price and a trial allowance of 0 each drop their line. Unknown
  // modes are shown as given, without paid details.
  const Case cases[] = {
      {{"private", "free", "0.500000", std::nullopt, 5, std::nullopt, ""},
       head + "Visibility: Private\nBilling: Free\n"},
      {{"public", "paid", "0.100000", "0.000000", 5, 0, "t"},
       head + "Visibility: Public\nBilling: Paid\nPrice per task: $0.1\n"
              "Free trial task runs per consumer organization: 5\n"},
      {{"public", "paid", std::nullopt, "1.250000", std::nullopt, 30, "t"},
       head + "Visibility: Public\nBilling: Paid\nPrice per minute: $1.25\n"
              "Free trial minutes per consumer organization: 30\n"},
      {{"hidden", "odd", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
       head + "Visibility: hidden\nBilling: odd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    printPublishSummary(out, "bot", c.promotion);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(PublishSuccess, NextStepsFollowListingAndBilling) {
  const std::string invite = "Next: invite organizations before they can use this agent.\n";
  const std::string paid = "Next: keep your agent running so it can accept paid tasks.\n";
  const std::string free = "Next: keep your agent running so consumers can use it.\n";
  struct Case {
    const char* listing;
    const char* billing;
    const char* url;
    std::string tail;
  };
  // A private listing adds the invitation step, and paid billing adds the paid-tasks step after
  // it. The hint about consumers appears only for a public free agent, so private and free shows
  // the invitation alone. An empty address leaves out the "View:" line.
  const Case cases[] = {
      {"private", "paid", "", invite + paid},
      {"private", "free", "https://x.io/agents/bot", "View: https://x.io/agents/bot\n" + invite},
      {"public", "paid", "", paid},
      {"public", "free", "", free},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listing) + " " + c.billing);
    std::ostringstream out;
    printPublishSuccess(out, "bot", "Acme Cloud", c.listing, c.billing, c.url);
    // The expectation reuses kestalSuccessLogo and displayMode, so this checks how the parts are
    // put together; the emblem itself has its own test. The first of the two line feeds after it
    // ends the emblem's last line.
    const std::string want = "\n" + kestalSuccessLogo("bot") +
                             "\n\nCongratulations! \033[1mbot\033[0m is published to Acme Cloud.\n"
                             "Visibility: \033[1m" +
                             displayMode(c.listing) +
                             "\033[0m\n"
                             "Billing: \033[1m" +
                             displayMode(c.billing) + "\033[0m\n" + c.tail;
    EXPECT_EQ(out.str(), want);
  }
}

TEST(Intros, NameTheAgentWhenKnown) {
  std::ostringstream pub;
  printPublishIntro(pub, "bot");
  EXPECT_TRUE(pub.str().ends_with(
      "\nPublish an Agent\n\nAgent: bot\n\nWe'll collect the details we need, then publish your "
      "agent.\n"))
      << pub.str();
  std::ostringstream reg;
  printRegisterIntro(reg, "");
  // With an empty name the "Agent:" line disappears together with its blank line, unlike the
  // publish intro above.
  EXPECT_TRUE(reg.str().ends_with(
      "|\n\nRegister an Agent\n\nYour agent will be private (only organizations you invite can "
      "use it) and free.\n"))
      << reg.str();
  // The same five-line banner opens both.
  const auto banner = support::Split(pub.str(), "\n");
  EXPECT_TRUE(reg.str().starts_with(support::Join({banner.begin(), banner.begin() + 5}, "\n")));
}

TEST(SafeHTTPURL, KeepsOnlyWebAddressesWithAHost) {
  // Control characters are removed inside the address too, so a host split by a line feed is
  // joined again. The scheme is lowercased while the host keeps its case. An empty query or
  // fragment is dropped along with the spaces before it, but "? # f" keeps its inner spaces. The
  // explicit length 16 keeps the embedded NUL: removing only that byte would join c2 and 9a into
  // U+009A, another control character, so all three must go.
  const std::pair<std::string, std::string> cases[] = {
      {"  https://app.example.com/agents/bot  ", "https://app.example.com/agents/bot"},
      {"HTTP://Host:8080/a?b=1#c", "http://Host:8080/a?b=1#c"},
      {"https://app.example\n.com/x\u0085", "https://app.example.com/x"},
      {"https://a.io/\x7f"
       "b\tc",
       "https://a.io/bc"},
      {"\x01 https://a.io/y", "https://a.io/y"},
      {"https://a.io/x  #", "https://a.io/x"},
      {"https://a.io/x  ? #", "https://a.io/x"},
      {"https://a.io/x  ? # f ", "https://a.io/x  ? # f"},
      {"https://a.io/x?q  #  ", "https://a.io/x?q"},
      {std::string("https://a.io/\xc2\0\x9a", 16), "https://a.io/"},
      {"javascript:alert(1)", ""},
      {"ftp://files.example.com/x", ""},
      {"https:///path-only", ""},
      {"/relative/path", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(safeHTTPURL(in), want);
  }
}

TEST(AgentURL, ResponseKeysInOrderThenTheAgentObject) {
  // Blank strings and non-strings are skipped in favour of the next key, but the first non-blank
  // string settles its level: "javascript:x" yields nothing even though a good "url" follows. The
  // "agent" object is still searched after that. An "agent" that is a plain string, or a body that
  // is an array, gives "".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"agentUrl":"https://a.io/1","agentURL":"https://a.io/2","url":"https://a.io/3"})",
       "https://a.io/1"},
      {R"({"agentUrl":"  ","agentURL":"https://a.io/2"})", "https://a.io/2"},
      {R"({"agentUrl":7,"url":"https://a.io/3"})", "https://a.io/3"},
      {R"({"agentUrl":"javascript:x","url":"https://a.io/3"})", ""},
      {R"({"agentUrl":"javascript:x","agent":{"url":"https://a.io/4"}})", "https://a.io/4"},
      {R"({"agent":{"agentURL":"https://a.io/5"}})", "https://a.io/5"},
      {R"({"agent":"https://a.io/6"})", ""},
      {R"(["https://a.io/7"])", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(agentURLFromResponse(body), want);
  }
}

TEST(AgentURL, FallsBackToTheAgentsPageOfTheAppOrBackend) {
  testing::TestContext tc;
  tc.env().Set("KESTAL_BACKEND_URL", "https://api.example.com/");
  tc.ctx().origins.backend_override = tc.env().Get("KESTAL_BACKEND_URL");
  EXPECT_EQ(publishedAgentURL(tc.ctx(), R"({"url":"https://a.io/x"})", "bot", false),
            "https://a.io/x");
  // The origin's trailing slash must not be doubled in front of "/agents/bot".
  EXPECT_EQ(publishedAgentURL(tc.ctx(), "{}", "bot", false), "https://api.example.com/agents/bot");
  tc.env().Set("KESTAL_APP_BASE_URL", "https://app.example.com");
  // Once set, the web app origin wins over the backend origin, which is still configured here.
  EXPECT_EQ(publishedAgentURL(tc.ctx(), "", "bot", false), "https://app.example.com/agents/bot");
  EXPECT_EQ(publishedAgentURL(tc.ctx(), "", "  ", true), "");
  // An unusable app origin gives no address at all; it does not fall back to the backend.
  tc.env().Set("KESTAL_APP_BASE_URL", "file:///etc");
  EXPECT_EQ(publishedAgentURL(tc.ctx(), "", "bot", false), "");
}

}  // namespace
}  // namespace kestal::publish
