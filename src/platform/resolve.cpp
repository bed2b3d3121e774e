// Endpoint and credential resolution.
#include "platform/resolve.h"

#include <istream>

#include "identity/credentials.h"
#include "platform/remote_config.h"
#include "support/strings.h"
#include "support/url.h"

namespace kestal::platform {
namespace {

// Picks a command's endpoints, client id and API key by walking ordered chains in which the first
// usable value wins. The plain backend chain returns values as given and ignores profile errors,
// while the web page chain trims its results and reports those errors. The remote configuration is
// asked last, for the backend URL and the client id, and its failure becomes a warning and an
// empty string. Key lookups try the active profile before the legacy credential and judge expiry
// by the context's clock.
std::string Trimmed(std::string_view s) { return std::string(support::TrimSpace(s)); }

support::Time Now(const Context& ctx) { return support::Time::FromTimePoint(ctx.clock.Now()); }

void WarnRemoteConfig(Context& ctx, const Error& err) {
  ctx.io.err << "Warning: failed to fetch remote config: " << err.what() << "\n";
}

}  // namespace

std::string trimURL(std::string_view url) {
  std::string_view s = support::TrimSpace(url);
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string resolveBackendURLOffline(const Context& ctx) {
  // Tested for empty, not blank: an override of two spaces is returned unchanged here, whereas
  // resolveWebappBackend skips it.
  if (!ctx.origins.backend_override.empty()) {
    return ctx.origins.backend_override;
  }
  if (auto active = identity::profiles::Active(ctx); active && !active->profile.base_url.empty()) {
    return active->profile.base_url;
  }
  return ctx.origins.default_backend;
}

std::string resolveBackendURL(Context& ctx) {
  if (std::string offline = resolveBackendURLOffline(ctx); !offline.empty()) {
    return offline;
  }
  // Reached when no local source has a value. GetRemoteConfig keeps its result for the context, so
  // a failure is met again on later calls without another request.
  auto config = GetRemoteConfig(ctx);
  if (!config) {
    WarnRemoteConfig(ctx, config.error());
    return "";
  }
  return config->api.base_url;
}

Expected<WebappBackend> resolveWebappBackend(const Context& ctx, std::string_view explicit_value,
                                             std::string_view fallback) {
  if (!Trimmed(explicit_value).empty()) {
    return WebappBackend{trimURL(explicit_value), BackendSource::kExplicit};
  }
  if (const std::string& env = ctx.origins.backend_override; !Trimmed(env).empty()) {
    return WebappBackend{trimURL(env), BackendSource::kEnvironment};
  }
  // Read after the explicit value and the environment, so a broken profile cannot block a command
  // that names its backend directly.
  KESTAL_TRY_ASSIGN(const auto active, identity::profiles::Active(ctx), "resolve active profile");
  if (!active.profile.base_url.empty()) {
    return WebappBackend{trimURL(active.profile.base_url), BackendSource::kProfile};
  }
  if (!ctx.origins.default_backend.empty()) {
    return WebappBackend{trimURL(ctx.origins.default_backend), BackendSource::kBuildDefault};
  }
  return WebappBackend{trimURL(fallback), BackendSource::kFallback};
}

Expected<std::string> resolveWebappBackendURL(const Context& ctx, std::string_view explicit_value,
                                              std::string_view fallback) {
  KESTAL_TRY_ASSIGN(WebappBackend backend, resolveWebappBackend(ctx, explicit_value, fallback), "");
  return backend.url;
}

std::string resolveWebappAssetBase(std::string_view explicit_value, std::string_view fallback) {
  if (!Trimmed(explicit_value).empty()) {
    return trimURL(explicit_value);
  }
  return std::string(fallback);
}

Expected<WebappURLs> resolveWebappURLs(const Context& ctx, std::string_view backend_flag,
                                       std::string_view asset_base_flag) {
  const std::string fallback =
      Trimmed(asset_base_flag).empty() ? ctx.origins.webapp : trimURL(asset_base_flag);
  KESTAL_TRY_ASSIGN(std::string backend, resolveWebappBackendURL(ctx, backend_flag, fallback), "");
  return WebappURLs{resolveWebappAssetBase(asset_base_flag, backend), backend};
}

Expected<std::string> currentIntendedBackendURL(const Context& ctx) {
  return resolveWebappBackendURL(ctx, "", "");
}

std::string resolveAppBaseURL(const Context& ctx) {
  for (const char* var : {"KESTAL_APP_BASE_URL", "KESTAL_DASHBOARD_URL"}) {
    // The value is stripped of surrounding space but keeps any trailing "/". A blank first
    // variable passes the turn to the second.
    if (std::string v = Trimmed(ctx.env.Get(var)); !v.empty()) {
      return v;
    }
  }
  auto active = identity::profiles::Active(ctx);
  // The dashboard address belongs to the profile's own backend. When the override leads to another
  // backend, pairing the two would mix deployments, so the result is empty.
  if (active && !active->profile.dashboard_base_url.empty() &&
      !backendOverrideDivergesFromProfile(ctx, active->profile)) {
    return active->profile.dashboard_base_url;
  }
  return "";
}

bool backendOverrideDivergesFromProfile(const Context& ctx,
                                        const identity::profiles::Profile& profile) {
  const std::string override_url = Trimmed(ctx.origins.backend_override);
  if (override_url.empty()) {
    return false;
  }
  const std::string normalized = normalizedBaseURL(override_url);
  // An override that cannot be parsed cannot be shown to match, so it counts as divergent.
  if (normalized.empty()) {
    return true;
  }
  return normalized != normalizedBaseURL(profile.base_url);
}

std::string normalizedBaseURL(std::string_view text) {
  auto url = support::ParseUrl(support::TrimSpace(text));
  if (!url) {
    return "";
  }
  std::string host = support::ToLower(url->Hostname());
  if (host.empty()) {
    return "";
  }
  // A colon in the bare host name means an IPv6 literal. The brackets must be back before a port
  // is added: "::1" with port 3000 becomes "[::1]:3000".
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  const std::string scheme = support::ToLower(url->scheme);
  const std::string port = url->Port();
  const bool default_port =
      (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!port.empty() && !default_port) {
    host += ":" + port;
  }
  // The path keeps its letter case, unlike scheme and host. The view points into `url`, so it is
  // copied into the result before returning.
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return scheme + "://" + host + std::string(path);
}

std::string resolveClientID(Context& ctx) {
  if (std::string env = ctx.env.Get("KESTAL_CLI_CLIENT_ID"); !env.empty()) {
    return env;
  }
  if (!ctx.origins.default_client_id.empty()) {
    return ctx.origins.default_client_id;
  }
  auto config = GetRemoteConfig(ctx);
  if (!config) {
    WarnRemoteConfig(ctx, config.error());
    return "";
  }
  return config->api.client_id;
}

std::optional<std::string> activeProfileAPIKey(const Context& ctx) {
  auto active = identity::profiles::Active(ctx);
  if (!active) {
    return std::nullopt;
  }
  const auto key = active->profile.DefaultOrgKey();
  // Just the default organization's key is considered. If it has expired, no other organization's
  // key takes its place.
  if (!key || key->api_key.empty() || key->IsExpired(Now(ctx))) {
    return std::nullopt;
  }
  return key->api_key;
}

Expected<std::string> loadCredentials(const Context& ctx) {
  // An expired or empty profile key looks the same as no key, so the legacy credential still gets
  // its turn.
  if (auto key = activeProfileAPIKey(ctx)) {
    return *key;
  }
  auto legacy = identity::auth::Load(ctx.dirs);
  // Whatever the reason for the failed load, the user gets the login hint; the underlying error is
  // not passed on.
  if (!legacy) {
    return Fail("not logged in — run 'kestal login' first");
  }
  if (legacy->IsExpired(Now(ctx))) {
    return Fail("API key has expired — run 'kestal login' to create a new one");
  }
  return legacy->api_key;
}

std::string optionalCredentials(const Context& ctx) {
  // Leaves the profile out on purpose of the caller's choice; OptionalAPIKey is the one that asks
  // the profile first.
  auto legacy = identity::auth::Load(ctx.dirs);
  if (!legacy || legacy->IsExpired(Now(ctx))) {
    return "";
  }
  return legacy->api_key;
}

std::string OptionalAPIKey(const Context& ctx) {
  if (auto key = activeProfileAPIKey(ctx)) {
    return *key;
  }
  return optionalCredentials(ctx);
}

}  // namespace kestal::platform
