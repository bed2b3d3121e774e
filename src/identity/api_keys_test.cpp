// Key provisioning: key from flag or stdin, organization choice, key creation.
#include "identity/api_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::identity::auth {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::TestContext;

// Checks key provisioning through its results, its exact error texts and what it prints.
// Table-driven cases cover the flag, stdin and prompt input, each with a fresh TestContext that
// supplies the input and captures the output. The tests that need a backend share a fixture whose
// fake server answers the organization and key routes and records the requests. Some cases
// therefore also prove what was not sent or not printed.
TEST(EnsureCredentialsProfile, KeyFromFlagOrStdin) {
  struct Case {
    std::string name;
    std::string flag;
    bool read_stdin;
    std::string input;
    std::string want;  // the key, or "error: <text>"
  };
  // The first case offers both sources to show that the flag takes precedence. The others leave
  // the flag empty, so the key must come from the first input line, with its spaces kept and its
  // line ending removed.
  const Case cases[] = {
      {"flag wins", "sk_flag", true, "sk_stdin\n", "sk_flag"},
      {"stdin line", "", true, "sk_stdin\nignored\n", "sk_stdin"},
      {"stdin crlf", "", true, "sk_stdin\r\n", "sk_stdin"},
      {"stdin without newline", "", true, "sk_stdin", "sk_stdin"},
      {"spaces kept", "", true, " sk \n", " sk "},
      {"empty line", "", true, "\n", "error: --api-key-stdin: empty API key received"},
      {"no input", "", true, "", "error: --api-key-stdin: no input received on stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext tc(c.input);
    // Backend and client id are filled in but play no part: the flag and stdin paths return before
    // either is looked at.
    auto r = EnsureCredentialsProfile(tc.ctx(), "http://127.0.0.1:9", "cid", c.flag, c.read_stdin);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r.has_value());
      // The prefix is added by the test so that one column can hold both keys and errors.
      EXPECT_EQ("error: " + r.error().what(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().what();
      EXPECT_EQ(r->api_key, c.want);
      EXPECT_EQ(r->credentials.api_key, c.want);
      // A key supplied by the user comes without an organization or expiry, so these must stay at
      // their defaults.
      EXPECT_EQ(r->credentials.org_id, "");
      EXPECT_TRUE(r->credentials.expires_at.IsZero());
    }
    // Holds for failures too: neither path may print anything, such as the login notice or the key
    // itself.
    EXPECT_EQ(tc.out(), "");
  }
}

// Both calls have an empty flag and stdin switched off, which leaves the browser path. Each lacks
// one setting, and the empty output shows that the check comes before the login notice.
TEST(EnsureCredentialsProfile, BrowserPathNeedsBackendAndClientIdBeforeAnythingIsPrinted) {
  TestContext tc;
  auto no_backend = EnsureCredentialsProfile(tc.ctx(), "", "cid", "", false);
  EXPECT_EQ(no_backend.error().what(), "instance URL/KESTAL_BACKEND_URL must be set");
  auto no_client = EnsureCredentialsProfile(tc.ctx(), "http://127.0.0.1:9", "", "", false);
  EXPECT_EQ(no_client.error().what(),
            "OAuth client id must be set (CLI_OAUTH_CLIENT_ID / cli-config)");
  EXPECT_EQ(tc.out(), "");
}

TEST(ChooseOrg, NumberedPrompt) {
  const std::vector<OrgMembership> orgs{{"o1", "One"}, {"o2", "Two"}, {"o3", "Three"}};
  // Spelled out in full, because numbering from 1, the spacing and the missing newline after the
  // prompt are all part of what is tested.
  const std::string listing =
      "\n  You belong to multiple organizations. Select one:\n    [1] One (o1)\n"
      "    [2] Two (o2)\n    [3] Three (o3)\n  Enter number: ";
  struct Case {
    std::string input;
    std::string want;  // org id, or the error
  };
  // Surrounding spaces are trimmed and text after the number is ignored, so "1abc" picks the
  // first. 0 and 4 lie just outside the three entries. The error quotes the trimmed input, as " -1
  // " shows, and empty input means that no line came at all.
  const Case cases[] = {
      {"2\n", "o2"},
      {"  3  \n", "o3"},
      {"1abc\n", "o1"},
      {"0\n", "invalid selection: \"0\" — expected a number between 1 and 3"},
      {"4\n", "invalid selection: \"4\" — expected a number between 1 and 3"},
      {"x\n", "invalid selection: \"x\" — expected a number between 1 and 3"},
      {" -1 \n", "invalid selection: \"-1\" — expected a number between 1 and 3"},
      {"", "no input received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestContext tc(c.input);
    auto r = ChooseOrg(tc.ctx(), orgs);
    // Puts the chosen id or the error text into one string, so a single comparison covers both
    // outcomes.
    EXPECT_EQ(r ? r->id : r.error().what(), c.want);
    // The list is printed before the answer is read, so it must be there even when the input is
    // refused or missing.
    EXPECT_TRUE(tc.out().starts_with(listing));
    if (r) {
      EXPECT_EQ(tc.out(), listing + "  Selected: " + r->name + "\n");
    }
  }
}

// One fake server per test. Orgs and KeyResponse set its two routes and have to be called before
// the function under test; their default statuses are those of a successful run.
class FetchOrCreateApiKeyTest : public ::testing::Test {
 protected:
  void Orgs(const std::string& body, int status = 200) {
    server_.Route("GET", "/api/v1/orgs", FakeResponse{status, body});
  }
  void KeyResponse(const std::string& body, int status = 201) {
    server_.Route("POST", "/api/auth/api-key/create", FakeResponse{status, body});
  }
  FakeServer server_;
};

// No input is supplied, so the run can succeed only if a single organization is taken without a
// question.
TEST_F(FetchOrCreateApiKeyTest, OneOrganizationNeedsNoPrompt) {
  Orgs(R"({"orgs":[{"id":"org_1","name":"Acme"}]})");
  KeyResponse(R"({"apiKey":"sk_new","keyId":"key_1","expiresAt":"2027-01-01T00:00:00Z"})");
  TestContext tc;
  auto creds = FetchOrCreateApiKey(tc.ctx(), server_.url(), "access-tok");
  ASSERT_TRUE(creds.has_value()) << creds.error().what();
  EXPECT_EQ(tc.out(), "  Using organization: Acme\n");
  EXPECT_EQ(creds->api_key, "sk_new");
  EXPECT_EQ(creds->org_id, "org_1");
  EXPECT_EQ(creds->org_name, "Acme");
  EXPECT_EQ(creds->key_id, "key_1");
  // The expiry is compared as text after a round trip through the parser and formatter.
  EXPECT_EQ(support::FormatTime(creds->expires_at), "2027-01-01T00:00:00Z");

  const auto orgs = server_.requests("/api/v1/orgs");
  ASSERT_EQ(orgs.size(), 1u);
  // Both requests must carry the access token passed in, not the new API key.
  EXPECT_EQ(orgs[0].Header("authorization"), "Bearer access-tok");
  const auto create = server_.requests("/api/auth/api-key/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].Header("authorization"), "Bearer access-tok");
  EXPECT_EQ(create[0].Header("content-type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(create[0].body);
  // The ordered parser keeps the members as they were sent, so begin() is the first one in the
  // request body.
  EXPECT_EQ(body.begin().key(), "name");
  // Only the prefix is fixed; the name is built from the host name and so differs between
  // machines.
  EXPECT_TRUE(body["name"].get<std::string>().starts_with("cli-"));
  EXPECT_EQ(body["orgId"], "org_1");
}

TEST_F(FetchOrCreateApiKeyTest, SeveralOrganizationsAskWhichOne) {
  Orgs(R"({"orgs":[{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}]})");
  // Uses status 200 where the fixture's default is 201, as both count as success. The empty
  // expiresAt must come back as the zero time.
  KeyResponse(R"({"apiKey":"sk_b","keyId":"k","expiresAt":""})", 200);
  TestContext tc("2\n");
  auto creds = FetchOrCreateApiKey(tc.ctx(), server_.url(), "t");
  ASSERT_TRUE(creds.has_value()) << creds.error().what();
  EXPECT_EQ(creds->org_id, "b");
  EXPECT_TRUE(creds->expires_at.IsZero());
  EXPECT_NE(tc.out().find("  Selected: B\n"), std::string::npos);

  // The same server is used again, so its record still holds the create request of the first run.
  TestContext bad("9\n");
  auto refused = FetchOrCreateApiKey(bad.ctx(), server_.url(), "t");
  EXPECT_EQ(refused.error().what(), "invalid selection: \"9\" — expected a number between 1 and 3");
  // The one request is from the successful run above. A second would mean that a key was created
  // although the choice was refused.
  EXPECT_EQ(server_.requests("/api/auth/api-key/create").size(), 1u) << "no key for a bad pick";
}

TEST_F(FetchOrCreateApiKeyTest, Failures) {
  struct Case {
    std::string name;
    int orgs_status;
    std::string orgs_body;
    int key_status;
    std::string key_body;
    std::string error;  // whole text, or a prefix ending in ": "
  };
  // Ordered by the step that fails: fetching the list, decoding it, finding it empty, then
  // creating, receiving and decoding the key. Each text starts with the context added by the
  // caller, except for the empty list, which FetchOrCreateApiKey reports itself. Where the list
  // already fails, the key response is only a filler.
  const Case cases[] = {
      {"orgs fail", 500, "boom", 201, "",
       "failed to fetch organizations: GET /api/v1/orgs failed (HTTP 500): boom"},
      {"orgs undecodable", 200, "[1]", 201, "",
       "failed to fetch organizations: failed to decode org response: "},
      {"no orgs", 200, R"({"orgs":[]})", 201, "",
       "your account has no organization memberships — create or join an org first"},
      {"create fails", 200, R"({"orgs":[{"id":"a","name":"A"}]})", 403, "nope",
       "failed to create API key: POST /api/auth/api-key/create failed (HTTP 403): nope"},
      {"empty key", 200, R"({"orgs":[{"id":"a","name":"A"}]})", 201, R"({"apiKey":""})",
       "failed to create API key: server returned empty API key"},
      {"key undecodable", 200, R"({"orgs":[{"id":"a","name":"A"}]})", 201, "nope",
       "failed to create API key: failed to decode API key response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes are set again for each case, since the server lives as long as the test.
    Orgs(c.orgs_body, c.orgs_status);
    KeyResponse(c.key_body, c.key_status);
    TestContext tc;
    auto r = FetchOrCreateApiKey(tc.ctx(), server_.url(), "t");
    ASSERT_FALSE(r.has_value());
    // Decoding errors end in text from the JSON library, so only the part before it is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().what().starts_with(c.error)) << r.error().what();
    } else {
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

// "next tuesday" stands for text that is present but no timestamp. It must give the same zero time
// as an empty string and not an error.
TEST(ParseKeyExpiry, EmptyOrUnparsableMeansNever) {
  EXPECT_EQ(support::FormatTime(ParseKeyExpiry("2027-01-01T00:00:00Z")), "2027-01-01T00:00:00Z");
  EXPECT_TRUE(ParseKeyExpiry("").IsZero());
  EXPECT_TRUE(ParseKeyExpiry("next tuesday").IsZero());
}

}  // namespace
}  // namespace kestal::identity::auth
