// Which backend, web app origin, OAuth client id and API key a command uses: fixed
// precedence chains over flags, the environment, the active profile, the legacy
// credential, the remote configuration and the build's defaults.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "identity/profiles.h"
#include "support/error.h"

namespace kestal::platform {

/// Trimmed, then every trailing "/" removed.
std::string trimURL(std::string_view url);

/// KESTAL_BACKEND_URL (as given), the active profile's base_url, the build default, or "".
/// Never touches the network; profile errors are ignored.
std::string resolveBackendURLOffline(const Context& ctx);

/// resolveBackendURLOffline, else the remote configuration's api.baseUrl (a failure is
/// printed as a warning and gives "").
std::string resolveBackendURL(Context& ctx);

/// Where a web page's backend origin came from.
enum class BackendSource { kExplicit, kEnvironment, kProfile, kBuildDefault, kFallback };

struct WebappBackend {
  std::string url;  // URL-trimmed
  BackendSource source = BackendSource::kFallback;
};

/// The backend a generated or deployed web page calls: the explicit value, the
/// environment, the profile (whose errors are reported), the build default, the fallback.
[[nodiscard]] Expected<WebappBackend> resolveWebappBackend(const Context& ctx,
                                                           std::string_view explicit_value,
                                                           std::string_view fallback);
[[nodiscard]] Expected<std::string> resolveWebappBackendURL(const Context& ctx,
                                                            std::string_view explicit_value,
                                                            std::string_view fallback);
/// The explicit value URL-trimmed when not blank, else the fallback unchanged.
std::string resolveWebappAssetBase(std::string_view explicit_value, std::string_view fallback);

struct WebappURLs {
  std::string asset_base;
  std::string backend;
};
/// The two origins of the web app scaffolder.
[[nodiscard]] Expected<WebappURLs> resolveWebappURLs(const Context& ctx,
                                                     std::string_view backend_flag,
                                                     std::string_view asset_base_flag);

/// The backend a web app generated now would call (no explicit value, no fallback).
[[nodiscard]] Expected<std::string> currentIntendedBackendURL(const Context& ctx);

/// KESTAL_APP_BASE_URL, KESTAL_DASHBOARD_URL, the active profile's dashboard_base_url
/// (unless KESTAL_BACKEND_URL points elsewhere), or "".
std::string resolveAppBaseURL(const Context& ctx);

/// True when KESTAL_BACKEND_URL is set and names another origin than the profile's.
bool backendOverrideDivergesFromProfile(const Context& ctx,
                                        const identity::profiles::Profile& profile);

/// Lower-cased scheme and host, default port dropped, path without trailing "/", no user
/// information, query or fragment; "" when the text is not a URL with a host.
std::string normalizedBaseURL(std::string_view text);

/// KESTAL_CLI_CLIENT_ID, the build default, else the remote configuration's clientId.
std::string resolveClientID(Context& ctx);

/// The unexpired key the active profile holds for its default organization.
std::optional<std::string> activeProfileAPIKey(const Context& ctx);

/// The profile's key, else the legacy credential's; fails when neither is usable.
[[nodiscard]] Expected<std::string> loadCredentials(const Context& ctx);

/// The legacy credential's key when it loads and has not expired, else "".
std::string optionalCredentials(const Context& ctx);

/// The active profile's key, else the legacy credential's, else "" (an anonymous caller).
std::string OptionalAPIKey(const Context& ctx);

}  // namespace kestal::platform
