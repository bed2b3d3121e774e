// The npm registry: the CLI's "latest" release and the one platform package `make package`
// builds, with its archive and integrity, for the update notice and `kestal upgrade`.
#pragma once

#include <filesystem>
#include <string>

#include "sandbox/service.h"

namespace kestal::sandbox {

/// The archive a registry serves and the names it is published under.
struct NpmPackage {
  std::string name;     // from package/package.json in the archive
  std::string version;  // the version it is published as
  std::string archive;  // the .tgz bytes
};

/// Reads the archive and the package name in it. `version` empty: the archive's own.
Expected<NpmPackage> LoadNpmPackage(const std::filesystem::path& tarball,
                                    const std::string& version);

class NpmRegistry final : public Service {
 public:
  /// The package may be empty (no --package): then every package is unknown.
  NpmRegistry(ServiceDeps deps, NpmPackage package) : Service(deps), package_(std::move(package)) {}

  [[nodiscard]] std::string_view Name() const override { return "npm"; }
  void AddRoutes(Routes& routes) override;
  [[nodiscard]] EnvVars Environment() const override;

 private:
  Response VersionMetadata(const Request& request) const;
  Response Packument(const Request& request) const;
  Response Tarball(const Request& request) const;
  [[nodiscard]] nlohmann::ordered_json Manifest(const std::string& name) const;
  [[nodiscard]] std::string TarballName() const;

  NpmPackage package_;
};

}  // namespace kestal::sandbox
