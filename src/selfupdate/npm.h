// The two npm registry documents the self-update reads: the CLI's latest release and
// one platform package's version metadata.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/http.h"

namespace kestal::selfupdate {

/// Limit for each metadata request, connection to body.
inline constexpr std::chrono::seconds kRegistryTimeout{5};

/// The fields we read from a package version document.
struct NpmPackageVersion {
  std::string version;
  struct {
    std::string tarball;
    std::string integrity;
  } dist;
};

/// Decodes a version document; only the fields above are looked at.
[[nodiscard]] Expected<NpmPackageVersion> parseNpmPackageVersion(std::string_view body);

/// GET <registry>/@kestal-network/cli/latest; the `version` it names.
[[nodiscard]] Expected<std::string> fetchLatestNpmVersion(support::HttpTransport& http,
                                                          std::string_view registry);

/// GET <registry>/<package>/<version>.
[[nodiscard]] Expected<NpmPackageVersion> fetchPlatformPackageMeta(support::HttpTransport& http,
                                                                   std::string_view registry,
                                                                   std::string_view package,
                                                                   std::string_view version);

/// The version without one leading "v".
std::string_view StripV(std::string_view version);

}  // namespace kestal::selfupdate
