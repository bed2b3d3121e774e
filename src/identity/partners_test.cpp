// Partner token flows: environment first, then the stored token, then a pasted one that
// is checked before it is stored.
#include "identity/partners.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::identity::auth::partners {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::TestContext;

// Runs the partner flows against a fake server with scripted input and captured output. The
// constructor points the three partner origins at that server; tests that need other input or an
// empty store build their own TestContext, and most copy the origins from the fixture. Outcomes
// are judged by the returned credentials, the requests the server received, the text printed and
// the credentials file left behind.
class PartnerFlowTest : public ::testing::Test {
 protected:
  PartnerFlowTest() {
    // Origins only: the flows append the paths, and the fake answers nothing else.
    tc_.ctx().origins.cloudflare_api = server_.url();
    tc_.ctx().origins.netlify_api = server_.url();
    tc_.ctx().origins.vercel_api = server_.url();
  }
  std::filesystem::path CredsPath() { return *CredentialsPath(tc_.ctx().dirs); }
  std::string ReadCreds() { return tc_.home().Read(".config/kestal/credentials.json"); }

  FakeServer server_;
  TestContext tc_{"  pasted-token  \n"};
};

TEST_F(PartnerFlowTest, EnvironmentTokenWinsUntouched) {
  // The surrounding spaces show that the variable's value is not trimmed, unlike a pasted token.
  tc_.env().Set("VERCEL_TOKEN", " env-token ");
  VercelFlow flow;
  auto creds = flow.Ensure(tc_.ctx());
  ASSERT_TRUE(creds.has_value()) << creds.error().what();
  EXPECT_EQ(creds->access_token, " env-token ");
  EXPECT_EQ(creds->provider, "vercel");
  EXPECT_EQ(creds->kind, "api_token");
  EXPECT_EQ(flow.Provider(), "vercel");
  // With no request, no directory and no output, the flow must have returned straight after the
  // environment lookup.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(tc_.home().path() / ".config"));
  EXPECT_EQ(tc_.out(), "");
}

TEST_F(PartnerFlowTest, PastedTokenIsTrimmedCheckedStoredAndReused) {
  struct Case {
    std::string provider;
    std::function<std::unique_ptr<PartnerFlow>()> make;
    std::string check_path;
    std::string prompt_start;
  };
  const Case cases[] = {
      {"cloudflare", [] { return std::make_unique<CloudflareFlow>(); }, "/client/v4/accounts",
       "To deploy to Cloudflare Pages, create an API token at https://"},
      {"netlify", [] { return std::make_unique<NetlifyFlow>(); }, "/api/v1/user",
       "Create a Netlify Personal Access Token at https://"},
      {"vercel", [] { return std::make_unique<VercelFlow>(); }, "/v2/user",
       "Create a Vercel API token at https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A new context for each partner starts with an empty store, so the file compared below holds
    // that partner's entry alone.
    TestContext tc("  pasted-token  \n");
    tc.ctx().origins = tc_.ctx().origins;
    server_.Route("GET", c.check_path, FakeResponse{200, "{}"});
    auto flow = c.make();
    auto creds = flow->Ensure(tc.ctx());
    ASSERT_TRUE(creds.has_value()) << creds.error().what();
    EXPECT_EQ(creds->access_token, "pasted-token");
    EXPECT_TRUE(tc.out().starts_with(c.prompt_start)) << tc.out();
    // Nothing follows the prompt in the output, not even the token, so the text still ends with
    // the prompt's own colon and space.
    EXPECT_TRUE(tc.out().ends_with(": ")) << tc.out();
    const auto checks = server_.requests(c.check_path);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Header("authorization"), "Bearer pasted-token");
    const std::string entry = "  \"" + c.provider +
                              "\": {\n    \"mint_method\": \"api_token\",\n"
                              "    \"access_token\": \"pasted-token\"\n  }";
    const std::string version = "  \"schema_version\": 3";
    // The members are expected in the order of their names: "cloudflare" and "netlify" sort before
    // "schema_version", so their entry comes first, while "vercel" sorts after it and comes last.
    EXPECT_EQ(
        tc.home().Read(".config/kestal/credentials.json"),
        "{\n" +
            (c.provider < "schema_version" ? entry + ",\n" + version : version + ",\n" + entry) +
            "\n}");

    // Next time the stored token is used: no prompt, no request.
    TestContext again("");
    // Sharing the directories lets the second context find the file the first one wrote. Its input
    // is empty, so a prompt would fail with "no input received".
    again.ctx().dirs = tc.ctx().dirs;
    auto reused = c.make()->Ensure(again.ctx());
    ASSERT_TRUE(reused.has_value()) << reused.error().what();
    EXPECT_EQ(reused->access_token, "pasted-token");
    EXPECT_EQ(again.out(), "");
    // The one request is from the first run; a stored token is not checked again.
    EXPECT_EQ(server_.requests(c.check_path).size(), 1u);
  }
  EXPECT_TRUE(tc_.out().empty());
}

TEST_F(PartnerFlowTest, FailuresCarryTheProviderAndStoreNothing) {
  server_.Route("GET", "/api/v1/user", FakeResponse{403, "{}"});
  struct Case {
    std::string input;
    std::string error;
  };
  // The inputs fail at different steps: "tok" reaches the partner and gets the 403, the spaces
  // trim to an empty token, and the empty input ends before there is a line.
  const Case cases[] = {
      {"tok\n", "netlify: token rejected by provider (HTTP 403) — check scopes and try again"},
      {"   \n", "netlify: read token: token cannot be empty"},
      {"", "netlify: read token: no input received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestContext tc(c.input);
    tc.ctx().origins = tc_.ctx().origins;
    auto r = NetlifyFlow().Ensure(tc.ctx());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
    EXPECT_FALSE(std::filesystem::exists(tc.home().path() / ".config/kestal/credentials.json"));
  }

  // Unreachable partner.
  TestContext tc("tok\n");
  // No server is expected at this address, so Send itself fails and there is no status to report.
  // The text after the prefix depends on the connection error, hence the comparison of the start
  // alone.
  tc.ctx().origins.netlify_api = "http://127.0.0.1:9";
  auto down = NetlifyFlow().Ensure(tc.ctx());
  EXPECT_TRUE(down.error().what().starts_with("netlify: token verification failed: "))
      << down.error().what();

  // An unreadable store stops the flow before the prompt.
  TestContext broken("tok\n");
  // The version is above the one the store accepts, so reading fails. Ensure adds "cloudflare:
  // read stored credential" in front of the store's own message.
  broken.home().Write(".config/kestal/credentials.json", "{\"schema_version\": 9}");
  auto r = CloudflareFlow().Ensure(broken.ctx());
  EXPECT_EQ(r.error().what(),
            "cloudflare: read stored credential: credentials file version 9 is not supported by "
            "this CLI — please upgrade kestal");
  // Input was waiting, so the empty output shows that the prompt was never reached.
  EXPECT_EQ(broken.out(), "");
}

TEST_F(PartnerFlowTest, SettingsReplaceThePathTheCheckAndTheReader) {
  // The fixture's own input holds "pasted-token", so finding "from-reader" later proves which
  // stream was read.
  std::istringstream reader("from-reader\n");
  const auto path = tc_.home().path() / "elsewhere.json";
  std::string checked;
  // The settings hold a pointer to reader and a lambda that refers to checked, so both must
  // outlive the Ensure call below.
  FlowSettings settings{path,
                        [&](Context&, std::string_view token) -> Expected<void> {
                          checked = std::string(token);
                          return {};
                        },
                        &reader};
  auto creds = CloudflareFlow(settings).Ensure(tc_.ctx());
  ASSERT_TRUE(creds.has_value()) << creds.error().what();
  EXPECT_EQ(checked, "from-reader");
  // The validator took the place of the HTTP check, so the server saw nothing.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_NE(tc_.home().Read("elsewhere.json").find("from-reader"), std::string::npos);
}

}  // namespace
}  // namespace kestal::identity::auth::partners
