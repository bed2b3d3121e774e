// Deploy plugins: YAML manifests in the user's configuration directory, each naming a
// command that uploads web/ and prints the deployed URL as its last output line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/registry.h"
#include "support/env.h"
#include "support/error.h"

namespace kestal::deploy {

/// The only manifest and execution protocol this build understands.
inline constexpr int64_t kPluginProtocolVersion = 1;

/// One manifest as written (before its checks).
struct PluginManifest {
  int64_t protocol_version = 0;
  std::string name;
  std::string description;
  std::vector<std::string> command;  // program, then its arguments; never split or expanded
  std::map<std::string, std::string> env;
  std::string credential_flow;
  std::string credential_prompt;
  std::string credential_env_var;
};

/// <config dir>/deploy-targets; fails when the home directory is unknown.
[[nodiscard]] Expected<std::filesystem::path> DefaultPluginDir(const Dirs& dirs);

/// Decodes the YAML text of a manifest; unknown keys are ignored.
[[nodiscard]] Expected<PluginManifest> decodePluginManifest(std::string_view yaml);

/// Reads and checks one manifest and builds its target.
[[nodiscard]] Expected<Adapter> loadPluginFile(const std::filesystem::path& path);

/// Registers every *.yml / *.yaml manifest of the directory in file-name order and
/// stops at the first broken one. A missing directory loads nothing.
[[nodiscard]] Expected<void> LoadPlugins(Registry& registry, const std::filesystem::path& dir);

/// The upload operation of a plugin, holding its own copy of the manifest.
UploadFunc buildPluginUpload(PluginManifest manifest);

/// The manifest's env with $ASSETS_DIR, $PROJECT_NAME and $KESTAL_DEPLOY_TARGET replaced
/// in the values, in one left-to-right pass.
std::map<std::string, std::string> expandEnv(const std::map<std::string, std::string>& env,
                                             const std::filesystem::path& assets_dir,
                                             std::string_view target_name);

/// What running a plugin takes from the CLI.
struct PluginRunEnv {
  std::vector<std::string> environ;  // the CLI's own environment, "NAME=value"
  std::stop_token stop;              // a stop request kills the plugin
};

/// Runs the plugin's command from the project directory and returns the URL it printed.
[[nodiscard]] Expected<std::string> runPlugin(
    const PluginManifest& manifest, const PluginRunEnv& run_env,
    const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir);

/// Keeps the last line of a stream that is non-empty after trimming. Lines end in "\n"
/// (a "\r" before it is trimmed away); a line longer than the limit is an error.
class LastLineReader {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  /// Takes the next chunk; false once a line was too long (nothing more is taken).
  bool Feed(std::string_view chunk);
  /// The last non-empty line ("" when none), or the reading error.
  [[nodiscard]] Expected<std::string> Finish();

 private:
  void TakeLine(std::string_view line);

  std::string partial_;
  std::string last_;
  bool too_long_ = false;
};

/// The web-app URL rule for a plugin's output line ("stdout url ...").
[[nodiscard]] Expected<void> validatePluginDeployedURL(std::string_view url);

}  // namespace kestal::deploy
