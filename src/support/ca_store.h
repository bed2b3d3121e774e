// Where HTTPS finds the certificate authorities it trusts.
#pragma once

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/error.h"

namespace kestal::support {

/// A bundle file, a folder of hashed certificates, or both; an empty member is unused.
struct CaStore {
  std::string file;
  std::string dir;
  bool operator==(const CaStore&) const = default;
};

/// SSL_CERT_FILE and SSL_CERT_DIR when set; otherwise the first bundle where a Linux
/// distribution keeps it (Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine), and
/// a certificate folder only when no bundle exists. Paths are looked up below `root`
/// and returned as the system sees them. No store at all is an error naming both
/// variables.
Expected<CaStore> FindCaStore(const Env& env, const std::filesystem::path& root = "/");

}  // namespace kestal::support
