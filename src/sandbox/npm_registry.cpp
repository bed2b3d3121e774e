#include "sandbox/npm_registry.h"

#include "support/archive.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/json.h"

namespace kestal::sandbox {
namespace {

// The package users install; it names no archive here, only the release that is latest.
constexpr const char* kCliPackage = "@kestal-network/cli";

Expected<std::string> PackageJsonOf(std::string_view archive) {
  KESTAL_TRY_ASSIGN(auto reader, support::TarGzReader::Open(archive), "");
  while (true) {
    KESTAL_TRY_ASSIGN(auto entry, reader->Next(), "");
    if (!entry) {
      return Fail("no package/package.json in the archive");
    }
    if (entry->regular && entry->path == "package/package.json") {
      return reader->ReadData();
    }
  }
}

// A name the registry knows: the CLI package, and the platform package when one is loaded.
bool Known(const std::string& name, const NpmPackage& package) {
  return !package.name.empty() && (name == kCliPackage || name == package.name);
}

}  // namespace

Expected<NpmPackage> LoadNpmPackage(const std::filesystem::path& tarball,
                                    const std::string& version) {
  NpmPackage package;
  KESTAL_TRY_ASSIGN(package.archive, support::ReadFile(tarball, support::kNoSizeLimit), "");
  KESTAL_TRY_ASSIGN(const std::string text, PackageJsonOf(package.archive),
                    "read " + tarball.string());
  KESTAL_TRY_ASSIGN(const auto manifest, support::ParseJson(text), "package.json");
  if (!manifest.is_object() || !manifest["name"].is_string() || !manifest["version"].is_string()) {
    return Fail("package.json of " + tarball.string() + " has no name and version");
  }
  package.name = manifest["name"];
  package.version = version.empty() ? manifest["version"].get<std::string>() : version;
  return package;
}

void NpmRegistry::AddRoutes(Routes& routes) {
  routes.Add("GET", "/{scope}/{name}", [this](const Request& r) { return Packument(r); });
  routes.Add("GET", "/{scope}/{name}/{version}",
             [this](const Request& r) { return VersionMetadata(r); });
  routes.Add("GET", "/{scope}/{name}/-/{file}", [this](const Request& r) { return Tarball(r); });
}

EnvVars NpmRegistry::Environment() const { return {{"KESTAL_NPM_REGISTRY_URL", origin()}}; }

std::string NpmRegistry::TarballName() const {
  const std::string base = package_.name.substr(package_.name.find('/') + 1);
  return base + "-" + package_.version + ".tgz";
}

nlohmann::ordered_json NpmRegistry::Manifest(const std::string& name) const {
  nlohmann::ordered_json doc;
  doc["name"] = name;
  doc["version"] = package_.version;
  if (name == package_.name) {
    doc["dist"] = {
        {"tarball", origin() + "/" + name + "/-/" + TarballName()},
        {"integrity", "sha512-" + support::Base64Encode(support::Sha512(package_.archive))}};
  }
  return doc;
}

Response NpmRegistry::VersionMetadata(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  const std::string version = request.Param("version");
  if (!Known(name, package_) || (version != "latest" && version != package_.version)) {
    return Response::Error(404, "version not found: " + name + "@" + version);
  }
  return Response::Json(200, Manifest(name));
}

Response NpmRegistry::Packument(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  if (!Known(name, package_)) {
    return Response::Error(404, "Not found");
  }
  nlohmann::ordered_json doc;
  doc["name"] = name;
  doc["dist-tags"] = {{"latest", package_.version}};
  doc["versions"] = {{package_.version, Manifest(name)}};
  return Response::Json(200, doc);
}

Response NpmRegistry::Tarball(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  if (package_.name.empty() || name != package_.name || request.Param("file") != TarballName()) {
    return Response::Error(404, "Not found");
  }
  return Response::Bytes(package_.archive, "application/octet-stream");
}

}  // namespace kestal::sandbox
