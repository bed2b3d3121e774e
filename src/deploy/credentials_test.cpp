// Deploy credentials for built-in targets and plugins.
#include "deploy/credentials.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/test_context.h"

namespace kestal::deploy {
namespace {

// Checks which source a deploy credential comes from and what the user sees on the way. The first
// test runs a table of plugin adapters, built mostly by this helper, through
// ensureGenericPluginCredentials with scripted input and variables. The second calls
// ensureDeployCredentials with two adapters of the same name, one built-in and one from disk, to
// show that the source decides the route.
Adapter Plugin(CredentialFlowKind flow, std::string env_var = "", std::string prompt = "") {
  Adapter a;
  a.name = "my-host";
  a.source = AdapterSource::kDisk;
  a.credential = flow;
  a.credential_env_var = std::move(env_var);
  a.credential_prompt = std::move(prompt);
  return a;
}

// Covers each credential flow, both token sources and the three ways a typed answer is rejected.
TEST(EnsureGenericPluginCredentials, Flows) {
  struct Case {
    const char* name;
    Adapter adapter;
    const char* input;
    std::map<std::string, std::string> env;
    const char* token;  // nullptr: fails
    const char* error;
    const char* out;
  };
  // The "default flow" row sets nothing but the name, which pins that an adapter without a
  // declared flow needs no token and shows no prompt.
  const Case cases[] = {
      {"none", Plugin(CredentialFlowKind::kNone), "", {}, "", "", ""},
      {"default flow", Adapter{.name = "my-host"}, "", {}, "", "", ""},
      {"token from the variable, unchanged",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN"),
       "",
       {{"MY_TOKEN", " tok "}},
       " tok ",
       "",
       ""},
      {"prompt with the default text",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN"),
       "  typed  \n",
       {},
       "typed",
       "",
       "Paste your my-host API token: "},
      {"an empty variable prompts",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN", "Token? "),
       "typed",
       {{"MY_TOKEN", ""}},
       "typed",
       "",
       "Token? "},
      {"empty answer",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN"),
       "\n",
       {},
       nullptr,
       "read token: unexpected newline",
       "Paste your my-host API token: "},
      {"end of input",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN"),
       "",
       {},
       nullptr,
       "read token: EOF",
       "Paste your my-host API token: "},
      {"two words",
       Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN"),
       "a b\n",
       {},
       nullptr,
       "read token: expected newline",
       "Paste your my-host API token: "},
      {"browser grant",
       Plugin(CredentialFlowKind::kBrowserGrant),
       "",
       {},
       nullptr,
       "credentialFlow browser-grant is not yet supported for plugin my-host",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per row keeps variables and captured output from leaking into the next one.
    testing::TestContext t(c.input);
    for (const auto& [k, v] : c.env) {
      t.env().Set(k, v);
    }
    auto creds = ensureGenericPluginCredentials(t.ctx(), c.adapter);
    if (c.token != nullptr) {
      ASSERT_TRUE(creds.has_value()) << creds.error().what();
      EXPECT_EQ(creds->provider, "my-host");
      EXPECT_EQ(creds->kind, "api_token");
      EXPECT_EQ(creds->access_token, c.token);
    } else {
      ASSERT_FALSE(creds.has_value());
      EXPECT_EQ(creds.error().what(), c.error);
    }
    // Compared for failing rows too: a prompt appears before a bad answer is rejected, while the
    // variable and browser-grant rows must print nothing.
    EXPECT_EQ(t.out(), c.out);
  }
}

TEST(EnsureDeployCredentials, BuiltinsUsePartnerFlowsPluginsTheirManifest) {
  testing::TestContext t;
  t.env().Set("CLOUDFLARE_API_TOKEN", "cf-env");
  t.env().Set("MY_TOKEN", "mine");
  Adapter builtin;
  builtin.name = "cloudflare";
  builtin.source = AdapterSource::kBuiltin;
  // The test gives this adapter no credential_env_var, so "cf-env" has to come from the partner
  // flow and not from the generic path.
  builtin.credential = CredentialFlowKind::kApiToken;
  auto cf = ensureDeployCredentials(t.ctx(), builtin);
  ASSERT_TRUE(cf.has_value()) << cf.error().what();
  EXPECT_EQ(cf->provider, "cloudflare");
  EXPECT_EQ(cf->access_token, "cf-env");

  // A plugin that took the built-in's name follows its own manifest.
  Adapter plugin = Plugin(CredentialFlowKind::kApiToken, "MY_TOKEN");
  // Both variables are set by now, so the token's value tells which route ran: "mine" for the
  // manifest, "cf-env" for the partner flow.
  plugin.name = "cloudflare";
  auto mine = ensureDeployCredentials(t.ctx(), plugin);
  ASSERT_TRUE(mine.has_value()) << mine.error().what();
  EXPECT_EQ(mine->access_token, "mine");
}

}  // namespace
}  // namespace kestal::deploy
