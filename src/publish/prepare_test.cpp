// Preparation of a publish: key, enterprise flag, card and request body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "publish/publish.h"
#include "support/json.h"
#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::publish {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

// Runs the preparation functions against test contexts whose environment, home files and input
// each test fills itself. The key and task kind tests walk tables of cases, while the enterprise
// test counts requests on a fake server to show when the backend is asked. The PreparePublish
// fixture supplies a working key and a backend override, so its tests reach the card step unless
// they take the key away. Expected error texts are compared literally, so a change of wording in
// the code under test has to be repeated here.
constexpr char kProfileKey[] =
    R"({"schema_version":3,"active":"kestal-network","profiles":{"kestal-network":)"
    R"({"default_org_id":"o1","orgs":{"o1":{"org_name":"One","api_key":"sk_profile",)"
    R"("key_id":"k1","expires_at":"%s"}}}}})";

std::string ProfileWithKeyExpiring(const std::string& when) {
  std::string text = kProfileKey;
  // Puts the time in place of the two characters "%s". The template has to keep that marker:
  // without it find returns npos and replace throws.
  text.replace(text.find("%s"), 2, when);
  return text;
}

// Most rows fill several sources at once, so a pass shows which one wins and not merely that one
// was found.
TEST(ResolvePublishApiKey, FirstSourceThatHoldsAKeyWins) {
  struct Case {
    const char* name;
    std::string flag;
    bool from_stdin = false;
    std::string stdin_text;
    std::string env_key;
    std::string contexts;     // contexts.json, "" = none
    std::string credentials;  // credentials.json, "" = none
    std::string want_key;     // "" = error
    // Compared as a prefix, which lets the unreadable store row leave out the parser's own
    // wording.
    std::string want_error;
  };
  // This record and the next differ in their expiry alone. The rows treat the first as valid and
  // the second as expired, so the test clock has to lie between the two times.
  const std::string legacy_valid =
      R"({"schema_version":3,"kestal":{"api_key":"sk_legacy","expires_at":"2027-01-01T00:00:00Z"}})";
  const std::string legacy_expired =
      R"({"schema_version":3,"kestal":{"api_key":"sk_legacy","expires_at":"2026-01-01T00:00:00Z"}})";
  const std::string future = ProfileWithKeyExpiring("2027-01-01T00:00:00Z");
  const std::string past = ProfileWithKeyExpiring("2026-01-01T00:00:00Z");
  // The stdin rows also fix the line handling: a carriage return is dropped, text after the first
  // line is ignored, and a last line without a feed still counts. The two failing stdin rows set
  // an environment key to show that it is not used as a fallback.
  const Case cases[] = {
      {"flag beats everything", "sk_flag", true, "sk_in\n", "sk_env", future, "", "sk_flag", ""},
      {"stdin line", "", true, "sk_in\r\nmore\n", "sk_env", future, "", "sk_in", ""},
      {"stdin last line without feed", "", true, "sk_in", "", "", "", "sk_in", ""},
      {"stdin empty", "", true, "", "sk_env", "", "", "",
       "--api-key-stdin: no input received on stdin"},
      {"stdin empty line", "", true, "\nsk_in\n", "sk_env", "", "", "",
       "--api-key-stdin: empty API key received"},
      {"environment", "", false, "", "sk_env", future, legacy_valid, "sk_env", ""},
      {"profile", "", false, "", "", future, legacy_valid, "sk_profile", ""},
      {"expired profile key falls through", "", false, "", "", past, legacy_valid, "sk_legacy", ""},
      {"expired stored key", "", false, "", "", past, legacy_expired, "",
       "credentials expired — run 'kestal login' to re-authenticate, or provide --api-key"},
      {"unreadable store", "", false, "", "", past, "{not json", "",
       "failed to load credentials: "},
      {"nothing", "", false, "", "", "", "", "",
       "not authenticated — run 'kestal login' first, or provide --api-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each row keeps files and variables of one case out of the next.
    testing::TestContext tc(c.stdin_text);
    if (!c.env_key.empty()) {
      tc.env().Set("KESTAL_API_KEY", c.env_key);
    }
    if (!c.contexts.empty()) {
      tc.home().Write(".config/kestal/contexts.json", c.contexts);
    }
    if (!c.credentials.empty()) {
      tc.home().Write(".config/kestal/credentials.json", c.credentials);
    }
    const auto got = resolvePublishApiKey(tc.ctx(), c.flag, c.from_stdin);
    // An empty want_key marks a row that has to fail; the other rows compare the key exactly.
    if (c.want_key.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().what().starts_with(c.want_error)) << got.error().what();
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, c.want_key);
    }
  }
}

TEST(DeriveTaskKinds, PipeMeansStreamingAndEverythingElseIsRequest) {
  struct Case {
    const char* card;
    bool streaming, request;
  };
  // The later rows cover odd shapes: a plain string where a list belongs, a wrong letter case, and
  // elements that are no strings. They all fall back to request alone.
  const Case cases[] = {
      {R"({"capabilities":{"taskKinds":["pipe"]}})", true, false},
      {R"({"capabilities":{"taskKinds":["request","pipe"]}})", true, true},
      {R"({"capabilities":{"taskKinds":["request"]}})", false, true},
      {R"({"capabilities":{"taskKinds":[]}})", false, true},
      {R"({"capabilities":{}})", false, true},
      {R"({})", false, true},
      {R"({"capabilities":{"taskKinds":"pipe"}})", false, true},
      {R"({"capabilities":{"taskKinds":[1,"PIPE",null]}})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    const TaskKinds kinds = deriveTaskKinds(nlohmann::json::parse(c.card));
    EXPECT_EQ(kinds.streaming, c.streaming);
    EXPECT_EQ(kinds.request, c.request);
  }
}

TEST(ResolvePublishEnterprise, ProfileFlagOrTheChosenInstancesConfiguration) {
  FakeServer enterprise;
  enterprise.Route("GET", "/api/v1/cli-config", FakeResponse{200, R"({"enterprise":true})"});
  FakeServer plain;
  plain.Route("GET", "/api/v1/cli-config", FakeResponse{200, R"({"enterprise":false})"});

  testing::TestContext marked;
  marked.home().Write(".config/kestal/contexts.json",
                      R"({"schema_version":3,"active":"corp","profiles":{"corp":)"
                      R"({"enterprise":true,"orgs":null}}})");
  // The backend given here is neither fake server, so a true result has to come from the profile's
  // own flag.
  EXPECT_TRUE(resolvePublishEnterprise(marked.ctx(), "http://127.0.0.1:9"));

  testing::TestContext by_env;
  by_env.env().Set("KESTAL_BACKEND_URL", enterprise.url());
  // resolvePublishEnterprise looks at origins.backend_override and not at the variable, so the
  // test fills the field by hand.
  by_env.ctx().origins.backend_override = by_env.env().Get("KESTAL_BACKEND_URL");
  EXPECT_TRUE(resolvePublishEnterprise(by_env.ctx(), enterprise.url()));
  // The backend passed as argument is the one asked, not the override: with the same context the
  // plain server's answer gives false, and so does an address where the lookup fails.
  EXPECT_FALSE(resolvePublishEnterprise(by_env.ctx(), plain.url()));
  EXPECT_FALSE(resolvePublishEnterprise(by_env.ctx(), "http://127.0.0.1:9"));

  testing::TestContext by_profile;
  // This profile has a base_url but no enterprise flag, so the base_url counts as the choice and
  // the server's answer decides.
  by_profile.home().Write(".config/kestal/contexts.json",
                          R"({"schema_version":3,"active":"corp","profiles":{"corp":)"
                          R"({"base_url":")" +
                              enterprise.url() + R"(","orgs":null}}})");
  EXPECT_TRUE(resolvePublishEnterprise(by_profile.ctx(), enterprise.url()));

  // The hosted network's default backend is never asked.
  testing::TestContext neither;
  EXPECT_FALSE(resolvePublishEnterprise(neither.ctx(), enterprise.url()));
  // One request comes from by_env and one from by_profile. A third would mean that the context
  // without a chosen backend had asked as well.
  EXPECT_EQ(enterprise.requests().size(), 2u);
}

class PreparePublish : public ::testing::Test {
 protected:
  // The override makes the backend count as chosen, so preparePublish does try the enterprise
  // lookup. Its failure is harmless to these tests, because it just yields false.
  PreparePublish() {
    tc_.env().Set("KESTAL_BACKEND_URL", "http://127.0.0.1:9");
    tc_.ctx().origins.backend_override = tc_.env().Get("KESTAL_BACKEND_URL");
    tc_.env().Set("KESTAL_API_KEY", "sk_env");
  }
  Expected<PublishPrep> Prepare(std::vector<std::string> args) {
    // With an empty flag and stdin off, the key comes from the environment variable set above. The
    // home directory serves as cwd, so relative card paths resolve to files written there.
    return preparePublish(tc_.ctx(), tc_.home().path(), args, "", false);
  }
  testing::TestContext tc_;
};

TEST_F(PreparePublish, InvalidCardsAreReportedBeforeAnythingIsSent) {
  tc_.home().Write("cards/bad.json", R"({"identity":{"agentName":"x y"}})");
  auto got = Prepare({"cards/bad.json"});
  ASSERT_FALSE(got);
  const std::string path = (tc_.home().path() / "cards/bad.json").string();
  EXPECT_EQ(got.error().what(), "fix validation errors in " + path + " before publishing");
  EXPECT_TRUE(tc_.err().starts_with("  [FAIL] ")) << tc_.err();

  // Without arguments the path falls back to agent-card.json, which this test does not write, so
  // the missing file is reported through the same message.
  got = Prepare({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "fix validation errors in " +
                                    (tc_.home().path() / "agent-card.json").string() +
                                    " before publishing");
}

TEST_F(PreparePublish, KeyProblemsComeFirst) {
  // An empty value counts as unset, which takes away the key the fixture supplied.
  tc_.env().Set("KESTAL_API_KEY", "");
  const auto got = Prepare({"/nonexistent/card.json"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(),
            "not authenticated — run 'kestal login' first, or provide --api-key");
  // The card path does not exist either, yet no [FAIL] line is printed: the key step returned
  // before validation began.
  EXPECT_EQ(tc_.err(), "");
}

}  // namespace
}  // namespace kestal::publish
