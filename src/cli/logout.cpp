// kestal logout: forget the active profile's keys.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct LogoutOptions {
  std::string provider = "kestal";
};

Expected<void> RunLogout(const LogoutOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("logout is not implemented yet");
}

}  // namespace

void RegisterLogout(CommandTree& tree) {
  tree.Add<LogoutOptions>(nullptr,
                          {"logout", "Remove stored Kestal credentials",
                           R"(Remove stored credentials for the active profile. Clears only the active
profile's cached org keys; its deployment target and branding are preserved so
'kestal login' (no URL) resolves the same instance afterward. Other profiles
are left untouched. Does not revoke the API key on the server.)",
                           AnyArgs()},
                          RunLogout)
      .Flag(&LogoutOptions::provider, "provider", "", "Provider to log out of: kestal|cloudflare|vercel|netlify");
}

}  // namespace kestal::cli
