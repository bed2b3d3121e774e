// The npm registry: the packages of a release (the CLI and its platform packages), each
// with the packument, version documents and archive the real registry gives, so that
// `npm install -g`, the update notice and `kestal upgrade` can all be pointed at it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/service.h"

namespace kestal::sandbox {

/// One published package version: its archive and what the registry derives from it.
struct NpmPackage {
  nlohmann::ordered_json manifest;  // package/package.json from the archive
  std::string archive;              // the .tgz bytes
  size_t file_count = 0;            // regular files in the archive
  size_t unpacked_size = 0;         // their total size in bytes

  [[nodiscard]] std::string Name() const { return manifest["name"]; }
  [[nodiscard]] std::string Version() const { return manifest["version"]; }
};

/// Reads an archive as `npm pack` writes it; fails when package/package.json is missing or
/// has no name and version.
Expected<NpmPackage> LoadNpmPackage(const std::filesystem::path& tarball);

class NpmRegistry final : public Service {
 public:
  /// The packages it serves, one version per name; none: every package is unknown.
  NpmRegistry(ServiceDeps deps, std::vector<NpmPackage> packages);

  [[nodiscard]] std::string_view Name() const override { return "npm"; }
  void AddRoutes(Routes& routes) override;
  [[nodiscard]] EnvVars Environment() const override;

 private:
  [[nodiscard]] const NpmPackage* Find(const std::string& name) const;
  Response VersionDocument(const Request& request) const;
  Response Packument(const Request& request) const;
  Response Tarball(const Request& request) const;
  [[nodiscard]] nlohmann::ordered_json Dist(const NpmPackage& package) const;
  [[nodiscard]] nlohmann::ordered_json FullVersion(const NpmPackage& package) const;
  [[nodiscard]] nlohmann::ordered_json AbbreviatedVersion(const NpmPackage& package) const;

  std::vector<NpmPackage> packages_;
  std::string published_;  // the publication time every version reports
};

/// The archive's file name in the registry: "cli-linux-x64-1.0.11.tgz" for
/// @kestal-network/cli-linux-x64 at 1.0.11.
std::string NpmTarballName(const std::string& name, const std::string& version);

}  // namespace kestal::sandbox
