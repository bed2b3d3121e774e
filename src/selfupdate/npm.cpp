// npm registry metadata requests.
#include "selfupdate/npm.h"

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace kestal::selfupdate {
namespace {

constexpr std::string_view kCliPackage = "@kestal-network/cli";

const char* TypeName(const nlohmann::json& v) {
  if (v.is_array()) {
    return "array";
  }
  if (v.is_object()) {
    return "object";
  }
  if (v.is_boolean()) {
    return "bool";
  }
  if (v.is_number()) {
    return "number";
  }
  return "string";
}

// A string member, absent and null meaning empty.
Expected<std::string> StringField(const nlohmann::json& obj, const char* key, const char* where) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + TypeName(*it) + " into field " + where);
  }
  return it->get<std::string>();
}

Expected<support::HttpResponse> Get(support::HttpTransport& http, std::string url) {
  support::HttpRequest req;
  req.url = std::move(url);
  req.timeout = kRegistryTimeout;
  return http.Send(req);
}

}  // namespace

std::string_view StripV(std::string_view version) {
  if (version.starts_with('v')) {
    version.remove_prefix(1);
  }
  return version;
}

Expected<npmPackageVersion> parseNpmPackageVersion(std::string_view body) {
  KESTAL_TRY_ASSIGN(const nlohmann::json doc, support::ParseJson(body), "");
  npmPackageVersion out;
  if (doc.is_null()) {
    return out;
  }
  if (!doc.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + TypeName(doc) +
                " into package version metadata");
  }
  KESTAL_TRY_ASSIGN(out.version, StringField(doc, "version", "version"), "");
  const auto dist = doc.find("dist");
  if (dist != doc.end() && !dist->is_null()) {
    if (!dist->is_object()) {
      return Fail(std::string("json: cannot unmarshal ") + TypeName(*dist) + " into field dist");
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
  KESTAL_TRY_ASSIGN(const npmPackageVersion meta, parseNpmPackageVersion(resp.body),
                    "parse npm response");
  return meta.version;
}

Expected<npmPackageVersion> fetchPlatformPackageMeta(support::HttpTransport& http,
                                                     std::string_view registry,
                                                     std::string_view package,
                                                     std::string_view version) {
  const std::string pkg(package);
  const std::string ver(version);
  KESTAL_TRY_ASSIGN(const support::HttpResponse resp,
                    Get(http, std::string(registry) + "/" + pkg + "/" + ver), "");
  if (resp.status != 200) {
    return Fail("npm registry returned " + std::to_string(resp.status) + " for " + pkg + "@" + ver);
  }
  KESTAL_TRY_ASSIGN(npmPackageVersion meta, parseNpmPackageVersion(resp.body),
                    "parse platform package metadata");
  return meta;
}

}  // namespace kestal::selfupdate
