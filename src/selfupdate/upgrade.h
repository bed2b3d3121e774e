// kestal upgrade: fetch the running platform's package from npm, check its SHA-512,
// take the executable out of the archive and rename it over the installed one.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/http.h"

namespace kestal::selfupdate {

/// Limits of the archive download (it has no overall limit). The connect limit covers
/// the TLS handshake too.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{20};
inline constexpr std::chrono::seconds kDownloadHeaderTimeout{20};

/// What an upgrade needs from the running program.
struct UpgradeEnv {
  support::HttpTransport& http;
  std::ostream& out;
  std::string registry;                        // npm registry origin
  std::string install_script;                  // named when the platform has no package
  std::string platform;                        // "<os>/<cpu>" of this build, e.g. "linux/amd64"
  std::string install_dir;                     // KESTAL_INSTALL_DIR, may be empty
  Expected<std::filesystem::path> executable;  // the running executable's path
  std::filesystem::path home;                  // empty when unknown
};

/// "<os>/<cpu>" of this build, in the names the package table uses.
std::string RunningPlatform();

/// The npm package of a platform, or the install-script message.
[[nodiscard]] Expected<std::string> platformPackage(std::string_view platform,
                                                    std::string_view install_script);

/// Checks an SRI string "sha512-<base64>" against the data.
[[nodiscard]] Expected<void> verifyIntegrity(std::string_view bytes, std::string_view integrity);

/// The first regular file whose last path element is `name` in a .tgz.
[[nodiscard]] Expected<std::string> extractBinaryFromTarball(std::string_view archive,
                                                             std::string_view name);

/// Whether the path lies inside an npm-managed installation.
bool isNpmManagedPath(const std::filesystem::path& path);

/// Where the new executable goes: KESTAL_INSTALL_DIR, else the running executable's
/// directory (refused inside npm installs), else <home>/.kestal/bin.
[[nodiscard]] Expected<std::filesystem::path> resolveInstallDir(const UpgradeEnv& env);

/// Renames the temporary file over the target; removes it when that fails.
[[nodiscard]] Expected<void> replaceBinary(const std::filesystem::path& temporary,
                                           const std::filesystem::path& target);

/// Writes <dir>/kestal.tmp (0755) and renames it to <dir>/kestal.
[[nodiscard]] Expected<void> installBinary(const UpgradeEnv& env, std::string_view bytes);

/// GETs the archive without environment proxies; the whole body is kept in memory.
[[nodiscard]] Expected<std::string> downloadTarball(support::HttpTransport& http,
                                                    std::string_view url);

/// Metadata, download, integrity, extraction, installation of one release.
[[nodiscard]] Expected<void> downloadAndInstall(const UpgradeEnv& env, std::string_view version);

/// The whole command for a running version.
[[nodiscard]] Expected<void> runUpgrade(const UpgradeEnv& env, std::string_view running_version);

}  // namespace kestal::selfupdate
