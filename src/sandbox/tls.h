// A throwaway certificate for the sandbox's HTTPS listener. It crosses to the HTTP library
// as PEM files only: the library has its own OpenSSL, which must not be handed objects made
// by the one kestal links statically.
#pragma once

#include <string>

#include "support/error.h"

namespace kestal::sandbox {

struct SelfSignedPem {
  std::string cert;
  std::string key;
};

/// Where an HTTPS listener finds its certificate and key.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

/// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost, valid for a day.
[[nodiscard]] Expected<SelfSignedPem> MakeSelfSignedCert();

}  // namespace kestal::sandbox
