/*
 * Picks the certificate store from two environment variables and, below a given root, from lists
 * of known paths. FindCaStore starts from the variables, then looks for a bundle file if that
 * member is still empty, and searches for a folder only when both members are empty. Each search
 * walks its list in order and takes the first path of the right type.
 */
#include "support/ca_store.h"

#include <array>
#include <string_view>
#include <system_error>

namespace kestal::support {
namespace {

constexpr std::array<std::string_view, 6> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine without ca-certificates
};

constexpr std::array<std::string_view, 3> kFolders = {
    "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL
    "/system/etc/security/cacerts",
};

std::filesystem::path Below(const std::filesystem::path& root, std::string_view path) {
  // The leading slash has to go: joining an absolute path to root would discard root.
  return root / std::filesystem::path(path).relative_path();
}

template <size_t N>
std::string FirstExisting(const std::filesystem::path& root,
                          const std::array<std::string_view, N>& paths,
                          std::filesystem::file_type type) {
  for (const std::string_view path : paths) {
    std::error_code ec;
    // With the error_code overload a missing path yields another type instead of an exception.
    // status follows symlinks, so a link to a bundle counts.
    if (std::filesystem::status(Below(root, path), ec).type() == type) {
      return std::string(path);
    }
  }
  return "";
}

}  // namespace

Expected<CaStore> FindCaStore(const Env& env, const std::filesystem::path& root) {
  CaStore store{env.Get("SSL_CERT_FILE"), env.Get("SSL_CERT_DIR")};
  if (store.file.empty()) {
    store.file = FirstExisting(root, kBundles, std::filesystem::file_type::regular);
  }
  // A folder from SSL_CERT_DIR stops this search, but not the one for a bundle above.
  if (store.file.empty() && store.dir.empty()) {
    store.dir = FirstExisting(root, kFolders, std::filesystem::file_type::directory);
  }
  if (store.file.empty() && store.dir.empty()) {
    return Fail(
        "no certificate store found on this system: set SSL_CERT_FILE to a file of "
        "trusted certificates (PEM) or SSL_CERT_DIR to a folder of them");
  }
  return store;
}

}  // namespace kestal::support
