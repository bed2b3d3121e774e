// npm registry metadata requests.
#include "selfupdate/npm.h"

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/json_member.h"

namespace kestal::selfupdate {
namespace {

// Fetches and decodes npm registry metadata in two steps: a GET through the caller's transport
// under the registry time limit, then a JSON decode into NpmPackageVersion. Both fetch functions
// follow this path and turn a status other than 200 into an error before the body is parsed. A
// document can decode without error and still leave fields empty, so a caller has to check the
// ones it depends on.
constexpr std::string_view kCliPackage = "@kestal-network/cli";

// A string member; the decoder's messages carry a "json: " prefix.
Expected<std::string> StringField(const nlohmann::json& obj, std::string_view key,
                                  std::string_view field) {
  KESTAL_TRY_ASSIGN(std::string value, support::StringMember(obj, key, field), "json");
  return value;
}

Expected<support::HttpResponse> Get(support::HttpTransport& http, std::string url) {
  support::HttpRequest req;
  req.url = std::move(url);
  req.timeout = kRegistryTimeout;
  return http.Send(req);
}

}  // namespace

// The result is a view into the argument's characters, so it must not outlive them. "v1.0.11"
// gives "1.0.11", "vv1" gives "v1", and an empty view comes back unchanged.
std::string_view StripV(std::string_view version) {
  if (version.starts_with('v')) {
    version.remove_prefix(1);
  }
  return version;
}

Expected<NpmPackageVersion> parseNpmPackageVersion(std::string_view body) {
  KESTAL_TRY_ASSIGN(const nlohmann::json doc, support::ParseJson(body), "");
  NpmPackageVersion out;
  // A body of literal null is accepted and gives empty fields; a number, string or array is
  // refused below.
  if (doc.is_null()) {
    return out;
  }
  if (!doc.is_object()) {
    return Fail(support::UnmarshalError(doc, "package version metadata").Wrap("json"));
  }
  KESTAL_TRY_ASSIGN(out.version, StringField(doc, "version", "version"), "");
  // A missing or null dist leaves tarball and integrity empty; a dist of another type, such as a
  // string, is an error.
  const auto dist = doc.find("dist");
  if (dist != doc.end() && !dist->is_null()) {
    if (!dist->is_object()) {
      return Fail(support::UnmarshalError(*dist, "field dist").Wrap("json"));
    }
    KESTAL_TRY_ASSIGN(out.dist.tarball, StringField(*dist, "tarball", "dist.tarball"), "");
    KESTAL_TRY_ASSIGN(out.dist.integrity, StringField(*dist, "integrity", "dist.integrity"), "");
  }
  return out;
}

Expected<std::string> fetchLatestNpmVersion(support::HttpTransport& http,
                                            std::string_view registry) {
  KESTAL_TRY_ASSIGN(const support::HttpResponse resp,
                    Get(http, std::string(registry) + "/" + std::string(kCliPackage) + "/latest"),
                    "");
  if (resp.status != 200) {
    return Fail("npm registry returned " + std::to_string(resp.status));
  }
  KESTAL_TRY_ASSIGN(const NpmPackageVersion meta, parseNpmPackageVersion(resp.body),
                    "parse npm response");
  // Returned as the registry spells it, so a leading "v" is still there for the caller to strip.
  return meta.version;
}

Expected<NpmPackageVersion> fetchPlatformPackageMeta(support::HttpTransport& http,
                                                     std::string_view registry,
                                                     std::string_view package,
                                                     std::string_view version) {
  const std::string pkg(package);
  const std::string ver(version);
  // The parts are joined as they stand, without escaping, so registry should not end in a slash.
  // "@kestal-network/cli-linux-x64" and "1.0.11" give the path
  // "/@kestal-network/cli-linux-x64/1.0.11".
  KESTAL_TRY_ASSIGN(const support::HttpResponse resp,
                    Get(http, std::string(registry) + "/" + pkg + "/" + ver), "");
  if (resp.status != 200) {
    return Fail("npm registry returned " + std::to_string(resp.status) + " for " + pkg + "@" + ver);
  }
  KESTAL_TRY_ASSIGN(NpmPackageVersion meta, parseNpmPackageVersion(resp.body),
                    "parse platform package metadata");
  return meta;
}

}  // namespace kestal::selfupdate
