// Start-up values of Context.
#include "context.h"

#include "build_settings.h"

namespace kestal {

// Builds the start-up directories and service origins from environment variables and build-time
// defaults. Paths are only put together, not created or checked. The working directory and its
// error are copied from the current value, so deriving the directories again after a .env load
// does not lose them. With XDG_CONFIG_HOME=/x the configuration is in /x/kestal, otherwise in
// .config/kestal under HOME.
Dirs DirsFromEnv(const support::Env& env, const Dirs& current) {
  Dirs d;
  d.cwd = current.cwd;
  d.cwd_error = current.cwd_error;
  d.home = env.Get("HOME");
  const std::string xdg = env.Get("XDG_CONFIG_HOME");
  d.config = (xdg.empty() ? d.home / ".config" : std::filesystem::path(xdg)) / "kestal";
  d.state = d.home / ".kestal";
  return d;
}

Origins OriginsFromEnv(const support::Env& env) {
  // A variable that is set but empty counts as not set and gives the build-time value.
  auto pick = [&](std::string_view var, std::string_view fallback) {
    std::string v = env.Get(var);
    return v.empty() ? std::string(fallback) : v;
  };
  Origins o;
  o.default_backend = std::string(build::kDefaultBackendURL);
  o.default_client_id = std::string(build::kDefaultCliClientID);
  o.remote_config = std::string(build::kRemoteConfigURL);
  o.webapp = std::string(build::kWebAppOrigin);
  o.cloudflare_api = pick("KESTAL_CLOUDFLARE_API_URL", build::kCloudflareAPI);
  o.netlify_api = pick("KESTAL_NETLIFY_API_URL", build::kNetlifyAPI);
  o.vercel_api = pick("KESTAL_VERCEL_API_URL", build::kVercelAPI);
  o.npm_registry = pick("KESTAL_NPM_REGISTRY_URL", build::kNpmRegistry);
  o.install_script = std::string(build::kInstallScriptURL);
  // The overrides stay apart from the defaults, so later code can tell whether one was given.
  o.backend_override = env.Get("KESTAL_BACKEND_URL");
  o.remote_config_override = env.Get("KESTAL_CDM_URL");
  return o;
}

}  // namespace kestal
