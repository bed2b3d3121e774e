// kestal.config.json: the web-app project file (agents, backend, last deploy),
// its reader, its atomic writer and its checks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kestal::project {

/// The project file's name at the project root.
inline constexpr std::string_view kConfigFileName = "kestal.config.json";

/// The file's record; fields are written in this order.
struct KestalConfig {
  std::string template_version;                         // templateVersion, e.g. "1.0.0"
  std::vector<std::string> agents;                      // agents: bare names, page order
  std::string deploy_target;                            // deployTarget (omitted when empty)
  std::string last_deployed_url;                        // lastDeployedUrl (omitted when empty)
  std::map<std::string, std::string> agent_card_paths;  // agentCardPaths (omitted when empty)
  std::string backend_base_url;                         // backendBaseUrl
};

/// Reads and parses the file without checking it. Unknown keys are ignored,
/// missing ones stay empty. Fails with "config: read <path>: ..." or "config:
/// parse <path>: ...".
[[nodiscard]] Expected<KestalConfig> Load(const std::filesystem::path& path);

/// The file's bytes: two-space indented JSON followed by a newline.
std::string Marshal(const KestalConfig& config);

/// Replaces the file through a temporary file and a rename (0644), creating
/// missing directories (0755). A failure leaves any old file untouched; errors
/// start "config: ".
[[nodiscard]] Expected<void> Save(const std::filesystem::path& path, const KestalConfig& config);

/// Checks every field; one error whose text joins all findings with "; ".
[[nodiscard]] Expected<void> Validate(const KestalConfig& config);

/// https, or http to localhost/127.0.0.1/::1. The error text is a predicate
/// meant to follow the quoted URL ("must use https: ...").
[[nodiscard]] Expected<void> ValidateBackendBaseURL(std::string_view url);

}  // namespace kestal::project
