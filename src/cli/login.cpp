// kestal login: sign in and store an API key in a profile.
#include "cli/login.h"

#include <optional>

#include "cli/commands.h"
#include "cli/root.h"
#include "identity/api_keys.h"
#include "identity/credentials.h"
#include "identity/env_file.h"
#include "identity/login.h"
#include "identity/partners.h"
#include "identity/profiles.h"
#include "platform/remote_config.h"
#include "platform/resolve.h"
#include "prompt/terminal.h"
#include "publish/org.h"
#include "support/strings.h"

namespace kestal::cli {
namespace {

namespace auth = identity::auth;
namespace profiles = identity::profiles;

// The variable name under which maybeWriteEnv stores the key in the project's .env; logout removes
// the same name.
constexpr std::string_view kEnvKey = "KESTAL_API_KEY";

// The first non-empty source wins: the URL argument, then the active profile's deployment, then
// the general default. The middle step is what lets a plain 'kestal login' return to the instance
// used before.
std::string resolveLoginBackend(Context& ctx, const std::string& instance) {
  if (!instance.empty()) {
    return instance;
  }
  if (auto active = profiles::Active(ctx); active && !active->profile.base_url.empty()) {
    return active->profile.base_url;
  }
  return platform::resolveBackendURL(ctx);
}

// Changes the shared settings, so messages printed later in the same run, such as the login
// confirmation, use the deployment's product name. A missing or empty name keeps the current one.
void applyBranding(Context& ctx, const std::optional<platform::CliConfig>& config) {
  if (config && !config->product_name.empty()) {
    ctx.settings.product_name = config->product_name;
  }
}

// The id announced by the deployment overrides the locally resolved one, but only when it is
// non-empty.
std::string resolveLoginClientID(Context& ctx, const std::optional<platform::CliConfig>& config) {
  std::string id = platform::resolveClientID(ctx);
  if (config && !config->oauth_client_id.empty()) {
    id = config->oauth_client_id;
  }
  return id;
}

// No configuration gives nullopt rather than a record of empty fields, so the login code can tell
// a deployment that did not answer from one that answered with blanks.
std::optional<identity::InstanceDiscovery> discoveryOf(
    const std::optional<platform::CliConfig>& config) {
  if (!config) {
    return std::nullopt;
  }
  return identity::InstanceDiscovery{config->enterprise, config->product_name,
                                     config->oauth_client_id, config->dashboard_base_url};
}

}  // namespace

// Gathers all that depends on the deployment, then hands over to identity::LoginToProfile. The
// backend has to be settled first, because the configuration is fetched from it, and the
// configuration in turn supplies the branding, client id and discovery data.
Expected<LoginResult> loginToProfile(Context& ctx, const std::string& instance,
                                     std::string_view api_key, bool api_key_stdin) {
  identity::LoginRequest request;
  request.instance = instance;
  request.backend = resolveLoginBackend(ctx, instance);
  std::optional<platform::CliConfig> config;
  // A failed fetch is not an error here: config stays empty and the login goes on with the local
  // client id and no discovery data.
  if (auto fetched = platform::FetchCliConfig(ctx, request.backend)) {
    config = std::move(*fetched);
  }
  applyBranding(ctx, config);
  request.client_id = resolveLoginClientID(ctx, config);
  request.discovery = discoveryOf(config);
  request.api_key = api_key;
  request.api_key_stdin = api_key_stdin;
  // Passed in as a callback because the key it needs is not known until the login has obtained
  // one. It captures request and ctx by reference, so it must not outlive this call.
  const identity::OrgLookup lookup_org =
      [&](const std::string& key) -> std::optional<identity::OrgRef> {
    auto found = publish::FetchPublishContext(ctx.http, request.backend, key, &ctx.cancel);
    // A failed lookup becomes "no organization"; its error text is not passed on.
    if (!found) {
      return std::nullopt;
    }
    return identity::OrgRef{found->org_id, found->org_name};
  };
  return identity::LoginToProfile(ctx, request, lookup_org);
}

namespace {

// Explicit flags decide first, and --no-write-env is tested before --write-env. The question is
// asked only when neither flag was given, the key did not come from a flag or stdin, and the
// session is interactive; otherwise .env is left alone.
Expected<bool> shouldWriteEnv(Context& ctx, const LoginOptions& opts) {
  if (opts.no_write_env) {
    return false;
  }
  if (opts.write_env) {
    return true;
  }
  if (!opts.api_key.empty() || opts.api_key_stdin || !prompt::isInteractive(ctx)) {
    return false;
  }
  return prompt::confirmYesNo(ctx, ctx.io.in, "  Write KESTAL_API_KEY to project .env? (Y/n): ");
}

Expected<void> maybeWriteEnv(Context& ctx, const LoginOptions& opts, const std::string& key) {
  KESTAL_TRY_ASSIGN(const bool write, shouldWriteEnv(ctx, opts), "");
  if (!write) {
    return {};
  }
  // An empty --dir means the current directory, which is looked up only in that case, so an
  // explicit directory works even if the lookup would fail.
  std::filesystem::path dir = opts.dir;
  if (opts.dir.empty()) {
    KESTAL_TRY_ASSIGN(dir, mustCwd(ctx), "");
  }
  if (auto r = auth::InjectEnvAt(ctx.io.out, dir, kEnvKey, key); !r) {
    // By now the login itself has succeeded. A failed write is therefore fatal only if --write-env
    // demanded it; after a yes at the prompt it is just a warning and the command still succeeds.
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
  // The product name is read after loginToProfile, which may have just replaced it.
  ctx.io.out << "✓ Logged in to " << ctx.settings.product_name << " (profile: " << result.profile
             << ")\n";
  ctx.io.out << "  API key: " << auth::MaskAPIKey(result.api_key) << "\n";
  return maybeWriteEnv(ctx, opts, result.api_key);
}

// Takes the flow by its base type, so one function serves each partner; the display name is looked
// up from the flow's own provider.
Expected<void> runPartnerLogin(Context& ctx, auth::CredentialFlow& flow) {
  KESTAL_TRY(flow.Ensure(ctx), "login failed");
  ctx.io.out << "Logged in to " << auth::partners::DisplayName(flow.Provider()) << "\n";
  return {};
}

}  // namespace

// Partner logins use neither the instance URL nor the .env options; only the kestal branch passes
// them on.
Expected<void> RunLogin(const LoginOptions& opts, Context& ctx) {
  std::string instance = opts.args.empty() ? "" : opts.args[0];
  while (instance.ends_with('/')) {
    instance.pop_back();
  }
  const std::string& p = opts.provider;
  // The option defaults to "kestal", so the empty case arises when --provider is given an empty
  // value.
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

void RegisterLogin(CommandTree& tree, RunFn<LoginOptions> run) {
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
          Interruptible<LoginOptions>(std::move(run)))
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
