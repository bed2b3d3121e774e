// kestal login: sign in and store an API key in a profile.
#include "cli/login.h"

#include <optional>

#include "cli/commands.h"
#include "cli/root.h"
#include "identity/api_keys.h"
#include "identity/credentials.h"
#include "identity/env_file.h"
#include "identity/partners.h"
#include "identity/profiles.h"
#include "platform/remote_config.h"
#include "platform/resolve.h"
#include "publish/org.h"
#include "support/strings.h"
#include "support/url.h"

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

namespace auth = identity::auth;
namespace profiles = identity::profiles;

constexpr std::string_view kEnvKey = "KESTAL_API_KEY";

std::string resolveLoginBackend(Context& ctx, const std::string& instance) {
  if (!instance.empty()) {
    return instance;
  }
  if (auto active = profiles::Active(ctx); active && !active->profile.base_url.empty()) {
    return active->profile.base_url;
  }
  return platform::resolveBackendURL(ctx);
}

void applyBranding(Context& ctx, const std::optional<platform::CliConfig>& config) {
  if (config && !config->product_name.empty()) {
    ctx.settings.product_name = config->product_name;
  }
}

std::string resolveLoginClientID(Context& ctx, const std::optional<platform::CliConfig>& config) {
  std::string id = platform::resolveClientID(ctx);
  if (config && !config->oauth_client_id.empty()) {
    id = config->oauth_client_id;
  }
  return id;
}

void mergeDiscovery(profiles::Profile& p, const std::optional<platform::CliConfig>& config) {
  if (!config) {
    return;
  }
  p.enterprise = config->enterprise;
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) {
      field = value;
    }
  };
  take(p.product_name, config->product_name);
  take(p.oauth_client_id, config->oauth_client_id);
  take(p.dashboard_base_url, config->dashboard_base_url);
}

// The host (with port) of the URL, or the text itself when it has none.
std::string hostSlug(const std::string& url) {
  auto parsed = support::ParseUrl(url);
  if (parsed && !parsed->host.empty()) {
    return parsed->host;
  }
  return url;
}

std::string resolveProfileName(Context& ctx, const std::string& instance) {
  if (const std::string selected = profiles::SelectedName(ctx); !selected.empty()) {
    return selected;
  }
  if (!instance.empty()) {
    return hostSlug(instance);
  }
  if (auto active = profiles::Active(ctx)) {
    return active->name;
  }
  return std::string(profiles::kDefaultProfile);
}

struct OrgRef {
  std::string id;
  std::string name;
};

Expected<OrgRef> resolveOrgForKey(Context& ctx, const auth::Credentials& creds,
                                  const std::string& key, const std::string& backend) {
  OrgRef org{creds.org_id, creds.org_name};
  if (org.id.empty() && !key.empty() && !backend.empty()) {
    if (auto found = publish::FetchPublishContext(ctx.http, backend, key, &ctx.cancel)) {
      org = OrgRef{found->org_id, found->org_name};
    }
  }
  if (org.id.empty() && !key.empty()) {
    return Fail("could not determine the organization for this API key from " +
                (backend.empty() ? std::string("the target instance") : backend) +
                " — the key was not stored; verify the key is valid and the instance URL is "
                "correct, then retry");
  }
  return org;
}

}  // namespace

Expected<LoginResult> loginToProfile(Context& ctx, const std::string& instance,
                                     std::string_view api_key, bool api_key_stdin) {
  const std::string backend = resolveLoginBackend(ctx, instance);
  std::optional<platform::CliConfig> config;
  if (auto fetched = platform::FetchCliConfig(ctx, backend)) {
    config = std::move(*fetched);
  }
  applyBranding(ctx, config);
  const std::string client_id = resolveLoginClientID(ctx, config);
  if (api_key.empty() && !api_key_stdin) {
    // A fresh browser login always replaces an old platform credential.
    if (auto path = auth::CredentialsPath(ctx.dirs)) {
      (void)auth::DeleteProviderCredential(*path, auth::kPlatformProvider);
    }
  }
  KESTAL_TRY_ASSIGN(const auth::EnsuredCredentials ensured,
                    auth::EnsureCredentialsProfile(ctx, backend, client_id, api_key, api_key_stdin),
                    "login failed");
  const std::string name = resolveProfileName(ctx, instance);
  KESTAL_TRY_ASSIGN(const profiles::Contexts contexts, profiles::Load(ctx.dirs), "");
  profiles::Profile profile;
  if (const auto it = contexts.profiles.find(name); it != contexts.profiles.end()) {
    profile = it->second;
  }
  if (!profile.orgs) {
    profile.orgs.emplace();
  }
  if (!instance.empty()) {
    profile.base_url = instance;
  }
  mergeDiscovery(profile, config);
  KESTAL_TRY_ASSIGN(const OrgRef org,
                    resolveOrgForKey(ctx, ensured.credentials, ensured.api_key, backend), "");
  if (!org.id.empty()) {
    profile.default_org_id = org.id;
    (*profile.orgs)[org.id] = profiles::OrgKey{
        org.name, ensured.api_key, ensured.credentials.key_id, ensured.credentials.expires_at};
  }
  KESTAL_TRY(profiles::Upsert(ctx.dirs, name, profile, true), "failed to save profile");
  return LoginResult{ensured.api_key, name};
}

namespace {

bool shouldWriteEnv(Context& ctx, const LoginOptions& opts) {
  if (opts.no_write_env) {
    return false;
  }
  if (opts.write_env) {
    return true;
  }
  if (!opts.api_key.empty() || opts.api_key_stdin || !platform::isInteractive(ctx)) {
    return false;
  }
  return platform::confirmYesNo(ctx, ctx.io.in, "  Write KESTAL_API_KEY to project .env? (Y/n): ");
}

Expected<void> maybeWriteEnv(Context& ctx, const LoginOptions& opts, const std::string& key) {
  if (!shouldWriteEnv(ctx, opts)) {
    return {};
  }
  const std::filesystem::path dir =
      opts.dir.empty() ? mustCwd(ctx) : std::filesystem::path(opts.dir);
  if (auto r = auth::InjectEnvAt(ctx.io.out, dir, kEnvKey, key); !r) {
    if (opts.write_env) {
      return Fail(r.error().Wrap("failed to write .env"));
    }
    ctx.io.err << "  Warning: " << r.error().what() << "\n";
  }
  return {};
}

Expected<void> runKestalLogin(Context& ctx, const LoginOptions& opts, const std::string& instance) {
  KESTAL_TRY_ASSIGN(const LoginResult result,
                    loginToProfile(ctx, instance, opts.api_key, opts.api_key_stdin), "");
  ctx.io.out << "✓ Logged in to " << ctx.settings.product_name << " (profile: " << result.profile
             << ")\n";
  ctx.io.out << "  API key: " << auth::MaskAPIKey(result.api_key) << "\n";
  return maybeWriteEnv(ctx, opts, result.api_key);
}

Expected<void> runPartnerLogin(Context& ctx, auth::CredentialFlow& flow) {
  KESTAL_TRY(flow.Ensure(ctx), "login failed");
  ctx.io.out << "Logged in to " << auth::partners::DisplayName(flow.Provider()) << "\n";
  return {};
}

Expected<void> runLogin(const LoginOptions& opts, Context& ctx) {
  std::string instance = opts.args.empty() ? "" : opts.args[0];
  while (instance.ends_with('/')) {
    instance.pop_back();
  }
  const std::string& p = opts.provider;
  if (p == "kestal" || p.empty()) {
    return runKestalLogin(ctx, opts, instance);
  }
  if (p == "cloudflare") {
    auth::partners::CloudflareFlow flow;
    return runPartnerLogin(ctx, flow);
  }
  if (p == "netlify") {
    auth::partners::NetlifyFlow flow;
    return runPartnerLogin(ctx, flow);
  }
  if (p == "vercel") {
    auth::partners::VercelFlow flow;
    return runPartnerLogin(ctx, flow);
  }
  return Fail("unknown provider " + support::Quote(p) +
              " — must be one of: kestal, cloudflare, vercel, netlify");
}

Expected<void> RunLogin(const LoginOptions& opts, Context& ctx) {
  return WithInterrupt(ctx, [&] { return runLogin(opts, ctx); });
}

}  // namespace

void RegisterLogin(CommandTree& tree) {
  tree.Add<LoginOptions>(
          nullptr,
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
      .Flag(&LoginOptions::write_env, "write-env", "",
            "Also write KESTAL_API_KEY to the project .env (non-interactive)")
      .Flag(&LoginOptions::provider, "provider", "",
            "Provider to authenticate: kestal|cloudflare|vercel|netlify")
      .Flag(&LoginOptions::no_write_env, "no-write-env", "",
            "Skip writing KESTAL_API_KEY to the project .env and skip the prompt")
      .Flag(&LoginOptions::dir, "dir", "",
            "Directory to write .env into (default: current directory)")
      .MutuallyExclusive({"write-env", "no-write-env"});
}

}  // namespace kestal::cli
