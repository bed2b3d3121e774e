// The harness's leak check: a program that shows or writes a secret the test used fails the
// test; the secret stores and a masked key do not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "support/http.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

// Tests the leak check by running small shell scripts that leak on purpose and comparing the
// failures raised with the expected ones. Failures installs a script as the program, intercepts
// what Run reports and returns the messages, so an expected leak does not fail the real test. The
// cases run one after another in one fixture, sharing its files, its fake server and the secrets
// learned so far.
class LeakCheckTest : public E2ETest {
 protected:
  /// Runs `script` in place of kestal and returns the failures the harness reported.
  std::vector<std::string> Failures(const std::string& script, Invocation inv) const {
    // inv is a by-value copy, so setting the program leaves the caller's case untouched.
    inv.program = WriteTool("leaky", "#!/bin/sh\n" + script);
    ::testing::TestPartResultArray reported;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
      // The status check is inside the intercepted scope too, so a script that exits with an error
      // adds a message to the returned list and upsets the expected count.
      const Outcome o = Run(inv);
      EXPECT_EQ(o.status, 0) << o.err;
    }
    std::vector<std::string> failures;
    for (int i = 0; i < reported.size(); ++i) {
      failures.emplace_back(reported.GetTestPartResult(i).message());
    }
    return failures;
  }
};

TEST_F(LeakCheckTest, SecretsFromEveryKindOfSourceAreFoundWhereverTheyLeak) {
  // The token is learned because its field is called access_token; the value "api_token" is not,
  // since mint_method is no secret name.
  home_.Write(".config/kestal/credentials.json",
              R"({"netlify":{"mint_method":"api_token","access_token":"nf_stored_token"}})");
  testing::FakeServer backend;
  backend.Route("GET", "/key", testing::FakeResponse{200, R"({"apiKey":"sk_from_fake_1"})"});
  struct Case {
    const char* name;
    std::string script;
    Invocation inv;
    std::string failure;  // "" = none
  };
  // Files left by earlier cases, such as notes.txt, are in the next run's snapshot with the same
  // stamp, so they are not reported twice.
  const Case cases[] = {
      {"token variable on standard output",
       "echo \"token is $VERCEL_TOKEN\"\n",
       {.env = {{"VERCEL_TOKEN", "vc_secret_env"}}},
       "secret \"vc_...\" (13 bytes) shown on standard output"},
      {"flag value on standard error",
       "echo \"key $3\" >&2\n",
       {.args = {"login", "--api-key", "sk_flag_secret"}},
       "secret \"sk_...\" (14 bytes) shown on standard error"},
      {"key read with --api-key-stdin, written to a project file",
       "cat > notes.txt\n",
       {.args = {"login", "--api-key-stdin"}, .stdin_data = "sk_piped_secret\n"},
       "secret \"sk_...\" (15 bytes) written to "},
      {"token from a seeded store",
       "grep -o 'nf_stored_[a-z]*' \"$HOME/.config/kestal/credentials.json\"\n",
       {},
       "secret \"nf_...\" (15 bytes) shown on standard output"},
      {"key from a fake response",
       "echo sk_from_fake_1\n",
       {},
       "secret \"sk_...\" (14 bytes) shown on standard output"},
      {"a secret declared by the test",
       "echo typed-plugin-token > typed.txt\n",
       {.secrets = {"typed-plugin-token"}},
       "secret \"typ...\" (18 bytes) written to "},
      {"secret stores and masked keys are fine",
       "mkdir -p \"$HOME/.config/kestal\"\n"
       "echo \"{\\\"api_key\\\":\\\"$KESTAL_API_KEY\\\"}\" > "
       "\"$HOME/.config/kestal/contexts.json\"\n"
       "echo \"KESTAL_API_KEY=$KESTAL_API_KEY\" > .env\n"
       "echo 'API key: sk_liv...def'\n",
       {.env = {{"KESTAL_API_KEY", "sk_live_abcdef"}}},
       ""},
  };
  support::CurlTransport http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::HttpRequest fetch;  // the fake hands out its key before each run
    fetch.url = backend.url() + "/key";
    ASSERT_TRUE(http.Send(fetch).has_value());
    const auto failures = Failures(c.script, c.inv);
    if (c.failure.empty()) {
      EXPECT_TRUE(failures.empty()) << failures.front();
    } else {
      // Exactly one failure is required, so a leak reported in a second place fails the case as
      // well.
      ASSERT_EQ(failures.size(), 1u) << (failures.empty() ? "" : failures.back());
      // A substring is compared because messages about files end with a path in a temporary
      // directory.
      EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    }
  }
}

}  // namespace
}  // namespace kestal::e2e
