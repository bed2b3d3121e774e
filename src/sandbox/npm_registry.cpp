/*
 * Serves npm package archives over registry routes, deriving each document from the archive
 * itself. LoadNpmPackage reads a tarball into an NpmPackage, checking its manifest and counting
 * its files; the registry then keeps those packages for its lifetime. A request is matched to a
 * package by its scoped name, and the answer is built afresh from the manifest and archive bytes.
 * Download addresses in the documents contain the service's origin, so the origin has to be set
 * before requests are answered.
 */
#include "sandbox/npm_registry.h"

#include <array>
#include <string_view>

#include "support/archive.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace kestal::sandbox {
namespace {

// What npm asks for when it installs: the abbreviated packument ("corgi").
constexpr std::string_view kAbbreviatedType = "application/vnd.npm.install-v1+json";

// The version fields the abbreviated packument keeps; the rest is only in the full one.
constexpr std::array<const char*, 15> kAbbreviatedFields = {"name",
                                                            "version",
                                                            "deprecated",
                                                            "dependencies",
                                                            "optionalDependencies",
                                                            "devDependencies",
                                                            "bundleDependencies",
                                                            "peerDependencies",
                                                            "peerDependenciesMeta",
                                                            "bin",
                                                            "directories",
                                                            "engines",
                                                            "cpu",
                                                            "os",
                                                            "libc"};

// Walks the whole archive even after the manifest is found, because the file count and unpacked
// size need every regular entry. The totals are added to the package as it goes, so they are
// partial if a later entry fails.
Expected<std::string> ReadManifestAndCount(std::string_view archive, NpmPackage& package) {
  KESTAL_TRY_ASSIGN(auto reader, support::TarGzReader::Open(archive), "");
  std::optional<std::string> manifest;
  while (true) {
    KESTAL_TRY_ASSIGN(auto entry, reader->Next(), "");
    if (!entry) {
      break;
    }
    // Directories, links and other special entries count neither as files nor towards the size.
    if (!entry->regular) {
      continue;
    }
    KESTAL_TRY_ASSIGN(std::string data, reader->ReadData(), entry->path);
    ++package.file_count;
    package.unpacked_size += data.size();
    // If the path occurs more than once, the last entry wins.
    if (entry->path == "package/package.json") {
      manifest = std::move(data);
    }
  }
  if (!manifest) {
    return Fail("no package/package.json in the archive");
  }
  return *manifest;
}

// npm runs a package's install scripts only when the registry says it has some.
bool HasInstallScript(const nlohmann::ordered_json& manifest) {
  // Other scripts, such as "test", do not count, and a "scripts" value that is not an object is
  // treated as none.
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) {
    return false;
  }
  return scripts->contains("preinstall") || scripts->contains("install") ||
         scripts->contains("postinstall");
}

}  // namespace

// For a name without a slash, find gives npos and npos + 1 wraps to 0, so the whole name is kept.
// "@kestal-network/cli" at 1.0.11 becomes "cli-1.0.11.tgz".
std::string NpmTarballName(const std::string& name, const std::string& version) {
  return name.substr(name.find('/') + 1) + "-" + version + ".tgz";
}

Expected<NpmPackage> LoadNpmPackage(const std::filesystem::path& tarball) {
  NpmPackage package;
  KESTAL_TRY_ASSIGN(package.archive, support::ReadFile(tarball, support::kNoSizeLimit), "");
  KESTAL_TRY_ASSIGN(const std::string text, ReadManifestAndCount(package.archive, package),
                    "read " + tarball.string());
  KESTAL_TRY_ASSIGN(package.manifest, support::ParseOrderedJson(text), "package.json");
  // Name() and Version() convert these fields to strings and would throw on a missing or
  // differently typed one, so nothing leaves here without both.
  const auto& manifest = package.manifest;
  if (!manifest.is_object() || !manifest.contains("name") || !manifest["name"].is_string() ||
      !manifest.contains("version") || !manifest["version"].is_string()) {
    return Fail("package.json of " + tarball.string() + " has no name and version");
  }
  return package;
}

// The clock is read once, so all packages report the same publication time however often they are
// requested.
NpmRegistry::NpmRegistry(ServiceDeps deps, std::vector<NpmPackage> packages)
    : Service(deps),
      packages_(std::move(packages)),
      published_(support::FormatRfc3339NanoUtc(clock().Now())) {}

void NpmRegistry::AddRoutes(Routes& routes) {
  // npm asks for "/@scope%2fname"; the path arrives decoded.
  routes.Add("GET", "/{scope}/{name}", [this](const Request& r) { return Packument(r); });
  routes.Add("GET", "/{scope}/{name}/{version}",
             [this](const Request& r) { return VersionDocument(r); });
  routes.Add("GET", "/{scope}/{name}/-/{file}", [this](const Request& r) { return Tarball(r); });
}

EnvVars NpmRegistry::Environment() const { return {{"KESTAL_NPM_REGISTRY_URL", origin()}}; }

// The pointer refers into packages_, which no method changes after construction. It is null for an
// unknown name, and each handler turns that into a 404.
const NpmPackage* NpmRegistry::Find(const std::string& name) const {
  for (const NpmPackage& package : packages_) {
    if (package.Name() == name) {
      return &package;
    }
  }
  return nullptr;
}

// Both digests are taken over the compressed archive, the same bytes Tarball sends, so npm's check
// of the download succeeds. The integrity value is Base64 of the raw SHA-512, while shasum is
// SHA-1 in hex. The file name in the address must come from NpmTarballName, since Tarball compares
// against it.
nlohmann::ordered_json NpmRegistry::Dist(const NpmPackage& package) const {
  const std::string name = package.Name();
  return {{"integrity", "sha512-" + support::Base64Encode(support::Sha512(package.archive))},
          {"shasum", support::HexEncode(support::Sha1(package.archive))},
          {"tarball", origin() + "/" + name + "/-/" + NpmTarballName(name, package.Version())},
          {"fileCount", package.file_count},
          {"unpackedSize", package.unpacked_size}};
}

nlohmann::ordered_json NpmRegistry::FullVersion(const NpmPackage& package) const {
  // Works on a copy, so the stored manifest stays as packed; "_id" or "dist" fields already in it
  // are replaced in the answer.
  nlohmann::ordered_json doc = package.manifest;
  doc["_id"] = package.Name() + "@" + package.Version();
  doc["dist"] = Dist(package);
  return doc;
}

nlohmann::ordered_json NpmRegistry::AbbreviatedVersion(const NpmPackage& package) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Fields the manifest lacks are left out rather than sent as null.
  for (const char* field : kAbbreviatedFields) {
    if (package.manifest.contains(field)) {
      doc[field] = package.manifest[field];
    }
  }
  doc["dist"] = Dist(package);
  // "scripts" is not among the kept fields, so this flag is the only sign of install scripts in
  // the short form. It is omitted when there are none.
  if (HasInstallScript(package.manifest)) {
    doc["hasInstallScript"] = true;
  }
  return doc;
}

Response NpmRegistry::VersionDocument(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  const std::string version = request.Param("version");
  const NpmPackage* package = Find(name);
  // With one version per name, "latest" and the exact version lead to the same document.
  if (package == nullptr || (version != "latest" && version != package->Version())) {
    return Response::Error(404, "version not found: " + name + "@" + version);
  }
  return Response::Json(200, FullVersion(*package));
}

Response NpmRegistry::Packument(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  const NpmPackage* package = Find(name);
  if (package == nullptr) {
    return Response::Error(404, "Not found");
  }
  const std::string version = package->Version();
  nlohmann::ordered_json doc;
  // A substring search, because the header may list several types with quality values.
  if (request.Header("accept").find(kAbbreviatedType) != std::string::npos) {
    doc["name"] = name;
    doc["modified"] = published_;
    // A braced list of pairs that start with a string becomes a JSON object, here {"latest":
    // "1.0.11"} for version 1.0.11.
    doc["dist-tags"] = {{"latest", version}};
    doc["versions"] = {{version, AbbreviatedVersion(*package)}};
    Response response = Response::Json(200, doc);
    response.content_type = kAbbreviatedType;
    return response;
  }
  doc["_id"] = name;
  doc["name"] = name;
  if (package->manifest.contains("description")) {
    doc["description"] = package->manifest["description"];
  }
  doc["dist-tags"] = {{"latest", version}};
  doc["versions"] = {{version, FullVersion(*package)}};
  doc["time"] = {{"created", published_}, {"modified", published_}, {version, published_}};
  return Response::Json(200, doc);
}

Response NpmRegistry::Tarball(const Request& request) const {
  const std::string name = request.Param("scope") + "/" + request.Param("name");
  const NpmPackage* package = Find(name);
  // The whole file name has to match, so an old version or another package's archive under this
  // name gives 404.
  if (package == nullptr || request.Param("file") != NpmTarballName(name, package->Version())) {
    return Response::Error(404, "Not found");
  }
  return Response::Bytes(package->archive, "application/octet-stream");
}

}  // namespace kestal::sandbox
