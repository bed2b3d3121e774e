// kestal login: sign in and store an API key in a profile.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct LoginOptions {
  std::vector<std::string> args;
  std::string api_key;
  bool api_key_stdin = false;
  bool write_env = false;
  bool no_write_env = false;
  std::string provider = "kestal";
  std::string dir;
  std::set<std::string> changed;
};

Expected<void> RunLogin(const LoginOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("login is not implemented yet");
}

}  // namespace

void RegisterLogin(CommandTree& tree) {
  tree.Add<LoginOptions>(nullptr,
                          {"login [instanceUrl]", "Authenticate and store API credentials",
                           R"(Authenticates via browser login (or provided key) and stores the API key
in the active profile. An optional instance URL targets a specific deployment;
the CLI discovers whether it is an enterprise instance (and its branding /
OAuth client id) before authenticating. With no argument, the active profile's
deployment is reused (defaults to Kestal Network). Pass --profile <name> to
store the deployment under a custom profile name instead of its host (an
existing profile can be renamed with 'kestal profile rename'). Always performs
a fresh login even if credentials already exist. In an interactive terminal, offers to
write KESTAL_API_KEY into the project .env; pass --write-env to opt in or
--no-write-env to opt out non-interactively (recommended for coding-agent /
scripted use). When stdin is not a TTY and no flag is given, the prompt is
skipped and .env is left untouched.

Non-interactive usage (CI / automation):
  kestal login --api-key <key> --write-env --dir ./my_agent
  kestal login https://agents.example.com --no-write-env
  kestal login https://agents.example.com --profile acme)",
                           MaximumNArgs(1)},
                          RunLogin)
      .Flag(&LoginOptions::api_key, "api-key", "", "Use a pre-obtained API key")
      .Flag(&LoginOptions::api_key_stdin, "api-key-stdin", "", "Read API key from stdin")
      .Flag(&LoginOptions::write_env, "write-env", "", "Also write KESTAL_API_KEY to the project .env (non-interactive)")
      .Flag(&LoginOptions::provider, "provider", "", "Provider to authenticate: kestal|cloudflare|vercel|netlify")
      .Flag(&LoginOptions::no_write_env, "no-write-env", "", "Skip writing KESTAL_API_KEY to the project .env and skip the prompt")
      .Flag(&LoginOptions::dir, "dir", "", "Directory to write .env into (default: current directory)")
      .MutuallyExclusive({"write-env", "no-write-env"});
}

}  // namespace kestal::cli
