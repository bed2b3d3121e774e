// Bytes from the system's cryptographic random source (libcrypto).
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace kestal::support {

/// n random bytes; fails only when the source cannot be read.
[[nodiscard]] Expected<std::string> RandomBytes(size_t n);

}  // namespace kestal::support
