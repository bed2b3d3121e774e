// kestal check end to end: exact output streams, paths, the skills shim, hostile cards.
#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

// Runs kestal check as a real process on cards written into the test's work directory, then
// compares exit status, stdout and stderr. Passed steps are expected on stdout, while findings and
// the deprecation note belong on stderr. This card is the valid baseline: one test uses it as it
// stands, another renames a key in it, and the hostile cases inflate its empty description. Those
// edits search for exact text, so the spacing and the first empty description here matter to them.
constexpr const char* kScaffoldCard = R"({
  "identity": {
    "agentName": "my_agent",
    "displayName": "my_agent",
    "description": "",
    "version": "1.0.0",
    "provider": {
      "organization": "my_agent"
    }
  },
  "capabilities": {
    "taskKinds": [
      "request"
    ]
  },
  "io": {
    "inputs": [
      {
        "id": "request",
        "description": "Task input.",
        "contentType": "application/json",
        "required": true,
        "example": {
          "text": "Hello from the Kestal Network!"
        },
        "schema": {
          "type": "object",
          "required": [
            "text"
          ],
          "properties": {
            "text": {
              "type": "string",
              "title": "Input Text",
              "default": "Hello from the Kestal Network!"
            }
          }
        }
      }
    ],
    "outputs": [
      {
        "id": "result",
        "description": "Task output.",
        "contentType": "text/plain",
        "guaranteed": true
      }
    ]
  },
  "streams": {
    "_default": {
      "direction": "outbound",
      "format": "events",
      "description": "Default event stream."
    }
  },
  "tags": [
    {
      "id": "main",
      "name": "Main",
      "description": "Handles tasks"
    }
  ],
  "runtime": {
    "handler": "./handler.py",
    "handlerExport": "handler",
    "concurrency": 1,
    "expectedInstances": 0
  }
})";

using CheckTest = E2ETest;

TEST_F(CheckTest, ScaffoldCardPrintsTheOkLines) {
  work_.Write("agent-card.json", kScaffoldCard);
  // The card's handler path is relative, and the file sits beside the card.
  work_.Write("handler.py", "def handler(task):\n    return task\n");
  const Outcome o = Run({"check"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "[OK] agent-card.json found\n"
            "[OK] Valid JSON\n"
            "[OK] Passes JSON Schema validation\n"
            "[OK] identity.agentName: my_agent\n"
            "[OK] Handler found: ./handler.py\n"
            "[OK] All IDs are unique\n"
            "\n"
            "All checks passed.\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(CheckTest, FindingsGoToStandardErrorInOrder) {
  // Each defect maps to expected lines below. Input 0 is JSON but has neither schema nor example,
  // and input 1 is plain text but has a schema. Both share the id q. The agent name has a hyphen,
  // the web app uses http on a host that is not loopback, and handler.ts is never written.
  work_.Write("sub/card.json", R"({
    "identity": {"agentName": "shop-agent", "displayName": "Shop", "description": "d",
                 "version": "1", "provider": {"organization": "o"},
                 "webApps": [{"url": "http://shop.example"}]},
    "capabilities": {"taskKinds": ["request"]},
    "io": {"inputs": [{"id": "q", "description": "Query", "contentType": "application/json",
                       "required": true},
                      {"id": "q", "description": "Notes", "contentType": "text/plain",
                       "required": false, "schema": {}}]},
    "tags": [{"id": "t", "name": "T"}],
    "runtime": {"handler": "handler.ts"}})");
  const Outcome o = Run({"check", "sub/card.json"});
  EXPECT_EQ(o.status, 1);
  // The label is fixed: it says agent-card.json although the file is card.json. No line claims
  // that the schema passed, and the blank line still closes the list.
  EXPECT_EQ(o.out, "[OK] agent-card.json found\n[OK] Valid JSON\n\n");
  // The handler is looked up beside the card, in sub, and not in the directory the command runs
  // in.
  const std::string dir = work_.path().string() + "/sub";
  // Six schema findings come first, then four from the command's own checks, which makes the 10 in
  // the last line. The agent name and the web app URL are each reported by both groups.
  EXPECT_EQ(
      o.err,
      "[FAIL] Schema: /io/inputs/0/schema — form-class inputs must declare schema\n"
      "[FAIL] Schema: /io/inputs/0/example — form-class inputs must declare example\n"
      "[FAIL] Schema: /io/inputs/1/schema — schema is only valid on form-class inputs\n"
      "[FAIL] Schema: /identity/agentName — 'shop-agent' does not match pattern "
      "'^[a-zA-Z0-9_]+$'\n"
      "[FAIL] Schema: /identity/webApps/0/url — 'http://shop.example' does not match "
      "pattern '^(https://[^/?#:\\s]+(:(?:[1-9]\\d{0,3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}"
      "|655[0-2]\\d|6553[0-5]))?([/?#][^\\s]*)?|http://(localhost|127\\.0\\.0\\.1|\\[::1\\])"
      "(:(?:[1-9]\\d{0,3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5]))?"
      "([/?#][^\\s]*)?)$'\n"
      "[FAIL] Schema: /io/inputs/1 — must not be valid against the schema in 'not'\n"
      "[FAIL] identity.agentName must contain only alphanumeric characters and "
      "underscores\n"
      "[FAIL] Handler not found: " +
          dir +
          "/handler.ts\n"
          "[FAIL] Duplicate id \"q\" in io.inputs\n"
          "[FAIL] identity.webApps[0].url \"http://shop.example\": http:// is only allowed "
          "for loopback hosts (localhost, 127.0.0.1, [::1])\n"
          "Error: 10 check(s) failed\n");
}

TEST_F(CheckTest, MissingFilesAndPaths) {
  const Outcome missing = Run({"check"});
  EXPECT_EQ(missing.status, 1);
  // With no card nothing is listed as passed, so only the separating blank line remains.
  EXPECT_EQ(missing.out, "\n");
  EXPECT_EQ(missing.err, "[FAIL] agent-card.json not found at " + work_.path().string() +
                             "/agent-card.json\nError: 1 check(s) failed\n");

  // null is valid JSON, so the run gets past parsing and fails on the schema and the missing
  // runtime section. The id check still passes because there are no ids to repeat.
  work_.Write("a/agent-card.json", "null");
  // Joining with "." is not normalized, so the command receives a/./agent-card.json in absolute
  // form.
  const Outcome absolute = Run({"check", (work_.path() / "a" / "." / "agent-card.json").string()});
  EXPECT_EQ(absolute.status, 1);
  EXPECT_EQ(absolute.out,
            "[OK] agent-card.json found\n[OK] Valid JSON\n[OK] All IDs are unique\n\n");
  EXPECT_EQ(absolute.err,
            "[FAIL] Schema: (root) — expected object, but got null\n"
            "[FAIL] Missing runtime section (required for kestal run)\n"
            "Error: 2 check(s) failed\n");

  // A relative path counts from the working directory. The expected findings name no path, so the
  // output must equal that of the absolute run.
  Invocation from_sub{{"check", "../a/agent-card.json"}};
  from_sub.cwd = work_.path() / "a";
  EXPECT_EQ(Run(from_sub).err, absolute.err);

  // Unlike null, an array is refused at the parsing step, so there is no valid JSON line and no
  // later check runs.
  work_.Write("array.json", "[]");
  const Outcome array = Run({"check", "array.json"});
  EXPECT_EQ(array.out, "[OK] agent-card.json found\n\n");
  EXPECT_EQ(
      array.err,
      "[FAIL] Invalid JSON: the top level is array, not an object\nError: 1 check(s) failed\n");

  // A directory passes the existence check but cannot be read as a file. Only the start of the
  // message is compared, leaving the reason open.
  std::filesystem::create_directory(work_.path() / "dir.json");
  const Outcome unreadable = Run({"check", "dir.json"});
  EXPECT_EQ(unreadable.out, "[OK] agent-card.json found\n\n");
  EXPECT_TRUE(unreadable.err.starts_with("[FAIL] Could not read file: ")) << unreadable.err;
}

TEST_F(CheckTest, SkillsKeyIsShimmedWithANote) {
  std::string card = kScaffoldCard;
  // The 6 is the length of "tags" with its quotes. Only the key is swapped, so the value keeps its
  // shape and the card should still pass.
  card.replace(card.find("\"tags\""), 6, "\"skills\"");
  work_.Write("agent-card.json", card);
  // An empty file is enough for the handler check to pass.
  work_.Write("handler.py", "");
  const Outcome o = Run({"check"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.ends_with("[OK] All IDs are unique\n\nAll checks passed.\n")) << o.out;
  // The note goes to stderr while the status stays 0, so it must not count as a failed check.
  EXPECT_EQ(o.err,
            "[kestal-cli] DEPRECATED: agent-card field `skills` was renamed to `tags`.\n"
            "  File: " +
                (work_.path() / "agent-card.json").string() +
                "\n"
                "  Action: rename `skills` → `tags` in your agent-card.json. Same shape, just the "
                "key name changes.\n"
                "  This shim will be removed in a future CLI release; programmatic SDK callers "
                "(`@kestal-network/sdk`, `kestal-network` on PyPI) get no shim and must rename "
                "now.\n");
  EXPECT_EQ(work_.Read("agent-card.json"), card) << "the card on disk is never changed";
}

TEST_F(CheckTest, HostileCardsNeitherCrashNorHang) {
  struct Case {
    std::string name;
    std::string text;
    std::string err_start;
  };
  // A card with one long string, just within the card's 4 MiB bound, and one far past it.
  const auto with_description = [](size_t size) {
    std::string card = kScaffoldCard;
    // The 17 characters are the key, colon, space and the empty pair of quotes. The first match is
    // the description under identity.
    card.replace(card.find("\"description\": \"\""), 17,
                 "\"description\": \"" + std::string(size, 'x') + "\"");
    return card;
  };
  // 4 MiB is 4,194,304 bytes, so 4,000,000 characters leave ample room for the rest of the card.
  const std::string huge_string = with_description(4'000'000);
  const std::string oversize = with_description(20'000'000);
  std::string many_keys = "{";
  // The loop makes k0 to k199999, and the closing k makes 200,001 unknown keys. The expected
  // message names ten in text order, so k10 comes before k2, and counts the other 199,991.
  for (int i = 0; i < 200000; ++i) {
    many_keys += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "],";
  }
  // The last entry has no trailing comma, which keeps the document valid. 1e308 still fits a
  // double, unlike the 401-digit number in the table below.
  many_keys += "\"k\": 1e308}";
  // The third field is the expected start of stderr, and an empty one means the card must pass.
  // Unclosed objects hit the depth limit before the parser can complain about the missing keys.
  // With duplicate keys the last one wins, so runtime is the integer 3 and not the object before
  // it.
  const std::vector<Case> cases = {
      {"100,000 nested arrays", std::string(100000, '[') + std::string(100000, ']'),
       "[FAIL] Invalid JSON: nesting depth exceeds 512\n"},
      {"100,000 unclosed objects", std::string(100000, '{'), "[FAIL] Invalid JSON: nesting"},
      {"invalid UTF-8", "{\"identity\": \"\xc3\x28\"}", "[FAIL] Invalid JSON: parse error"},
      {"huge number", "{\"runtime\": 1" + std::string(400, '0') + "}",
       "[FAIL] Invalid JSON: number overflow"},
      {"huge string", huge_string, ""},
      {"over the size bound", oversize,
       "[FAIL] Could not read file: read " + (work_.path() / "agent-card.json").string() +
           ": file is larger than 4 MiB\n"},
      {"many keys", many_keys,
       "[FAIL] Schema: (root) — missing properties: 'identity', 'capabilities', 'tags', "
       "'runtime'\n[FAIL] Schema: (root) — additional properties 'k', 'k0', 'k1', 'k10', "
       "'k100', 'k1000', 'k10000', 'k100000', 'k100001', 'k100002' and 199991 more not "
       "allowed\n[FAIL] Missing runtime section (required for kestal run)\n"},
      {"duplicate keys", R"({"runtime": {"handler": "x"}, "runtime": 3})",
       "[FAIL] Schema: (root) — missing properties: 'identity', 'capabilities', 'tags'\n"
       "[FAIL] Schema: /runtime — expected object, but got integer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so nothing of the previous card remains.
    work_.Write("agent-card.json", c.text);
    work_.Write("handler.py", "");
    Invocation inv{{"check"}};
    // The time limit covers the hanging half of the test's name.
    inv.timeout = std::chrono::seconds(60);
    const Outcome o = Run(inv);
    // Messages are cut to 500 characters so that a failure does not flood the test log.
    EXPECT_EQ(o.status, c.err_start.empty() ? 0 : 1) << o.err.substr(0, 500);
    // Any text starts with an empty string, so for the passing card the status and the size bound
    // do the checking.
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err.substr(0, 500);
    // Findings must stay short whatever the card holds: neither 200,001 keys nor a string of
    // millions of characters may be echoed in full.
    EXPECT_LT(o.err.size(), 2000u);
  }
}

}  // namespace
}  // namespace kestal::e2e
