// kestal logout: forget the active profile's keys.
#include "cli/commands.h"
#include "cli/root.h"
#include "identity/credentials.h"
#include "identity/env_file.h"
#include "identity/partners.h"
#include "identity/profiles.h"
#include "support/strings.h"

namespace kestal::cli {
namespace {

namespace auth = identity::auth;
namespace profiles = identity::profiles;

// Being logged out already is fine: a missing credentials file is not an error, so repeating the
// command succeeds. Other deletion errors are returned with the provider's name.
Expected<void> runPartnerLogout(Context& ctx, const std::string& name) {
  KESTAL_TRY_ASSIGN(const auto path, auth::CredentialsPath(ctx.dirs), "resolve credentials path");
  if (auto r = auth::DeleteProviderCredential(path, name);
      !r && !r.error().Is(ErrorKind::kFileNotExist)) {
    return Fail(r.error().Wrap("logout " + name));
  }
  ctx.io.out << "Logged out of " << auth::partners::DisplayName(name) << "\n";
  return {};
}

// Forgets the keys but keeps the deployment and its branding, so that a later
// 'kestal login' without URL goes back to the same instance.
Expected<void> clearActiveProfileKeys(Context& ctx) {
  // Loaded only to see whether the store can be read; the result is not used, and a failure ends
  // here with a read error instead of a write error.
  KESTAL_TRY(profiles::Load(ctx.dirs), "read credentials store");
  const std::string selected = profiles::SelectedName(ctx);
  KESTAL_TRY(profiles::Update(ctx.dirs,
                              [&](profiles::Contexts& contexts) -> Expected<bool> {
                                // An explicitly selected profile goes before the store's active
                                // one. The active name is taken from the contexts handed to this
                                // callback, the same data that is then changed.
                                const std::string name =
                                    selected.empty() ? contexts.active : selected;
                                const auto it = contexts.profiles.find(name);
                                // An unknown profile has no keys to forget, so this is a success
                                // without changes.
                                if (it == contexts.profiles.end()) {
                                  return false;
                                }
                                profiles::Profile& p = it->second;
                                // Nothing to do only if there are no organization keys and no
                                // default organization. A profile with just a default left over is
                                // still cleaned.
                                if ((!p.orgs || p.orgs->empty()) && p.default_org_id.empty()) {
                                  return false;
                                }
                                p.orgs = profiles::OrgKeys{};
                                p.default_org_id.clear();
                                return true;
                              }),
             "write credentials store");
  return {};
}

// Works on the .env of the current directory only; a key that login wrote elsewhere through --dir
// stays there.
Expected<void> removeEnvApiKey(const Context& ctx) {
  KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
  auth::RemoveEnvKey(cwd / ".env", "KESTAL_API_KEY");
  return {};
}

// A key can sit in three places: the profile, the platform credential and .env. A failure in the
// first is kept in cleared and not returned at once, so the other two are still attempted.
Expected<void> runKestalLogout(Context& ctx) {
  const auto cleared = clearActiveProfileKeys(ctx);
  if (const auto path = auth::CredentialsPath(ctx.dirs)) {
    // Failing to delete this credential only warns, and a missing file is ignored.
    if (auto r = auth::DeleteProviderCredential(*path, auth::kPlatformProvider);
        !r && !r.error().Is(ErrorKind::kFileNotExist)) {
      ctx.io.err << "Warning: could not remove Kestal credentials: " << r.error().what() << "\n";
    }
  }
  KESTAL_TRY(removeEnvApiKey(ctx), "");
  // Reported last, so "Logged out." is printed only when the profile's keys were cleared or there
  // were none.
  if (!cleared) {
    return Fail(cleared.error().Wrap("logout incomplete — Kestal credentials remain on disk"));
  }
  ctx.io.out << "Logged out.\n";
  return {};
}

}  // namespace

// Partner names are matched against a fixed list before runPartnerLogout uses them as credential
// names, so a mistyped provider gets an error instead of a false "Logged out".
Expected<void> RunLogout(const LogoutOptions& opts, Context& ctx) {
  if (opts.provider == "kestal" || opts.provider.empty()) {
    return runKestalLogout(ctx);
  }
  if (opts.provider == "cloudflare" || opts.provider == "netlify" || opts.provider == "vercel") {
    return runPartnerLogout(ctx, opts.provider);
  }
  return Fail("unknown provider " + support::Quote(opts.provider) +
              " — must be one of: kestal, cloudflare, vercel, netlify");
}

void RegisterLogout(CommandTree& tree, RunFn<LogoutOptions> run) {
  tree.Add<LogoutOptions>(
          nullptr,
          {"logout", "Remove stored Kestal credentials",
           R"(Remove stored credentials for the active profile. Clears only the active
profile's cached org keys; its deployment target and branding are preserved so
'kestal login' (no URL) resolves the same instance afterward. Other profiles
are left untouched. Does not revoke the API key on the server.)",
           AnyArgs()},
          std::move(run))
      .Flag(&LogoutOptions::provider, "provider", "",
            "Provider to log out of: kestal|cloudflare|vercel|netlify");
}

}  // namespace kestal::cli
