// The remote deployment configuration (where the hosted network's backend lives, its
// OAuth client id), fetched at most once per process and cached for seven days, and the
// per-instance CLI configuration that any deployment serves under its own origin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"

namespace kestal::platform {

struct Keyset {
  std::string publish_key;    // publishKey
  std::string subscribe_key;  // subscribeKey
};

struct ApiConfig {
  std::string base_url;   // baseUrl: the backend origin (required)
  std::string client_id;  // clientId: OAuth client id of this CLI
};

/// The remote deployment configuration document.
struct RemoteConfig {
  Keyset playground;
  Keyset network;
  ApiConfig api;
};

/// The result of the first call with this context: the cache, then the document location
/// (KESTAL_CDM_URL or the build's default). Safe to call from several threads; later calls
/// return the same record or the same error. Prints only the cache-write warning.
[[nodiscard]] Expected<RemoteConfig> GetRemoteConfig(Context& ctx);

/// One uncached load, as GetRemoteConfig does it the first time.
[[nodiscard]] Expected<RemoteConfig> LoadRemoteConfig(Context& ctx);

/// Where the cache lives: ~/.kestal/config.json.
std::filesystem::path RemoteConfigCachePath(const Context& ctx);

/// The per-instance CLI configuration (`/api/v1/cli-config`).
struct CliConfig {
  bool enterprise = false;
  std::string product_name;        // productName
  std::string oauth_client_id;     // oauthClientId
  std::string dashboard_base_url;  // dashboardBaseUrl
};

/// Fetches the instance's CLI configuration, every time it is called. An empty instance
/// URL (after removing trailing "/") and a 404 give an empty record.
[[nodiscard]] Expected<CliConfig> FetchCliConfig(Context& ctx, std::string_view instance_url);

}  // namespace kestal::platform
