// Message digests (libcrypto) and the byte-to-text encodings they are shown in.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

/// Raw digest bytes of the data.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);

/// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
/// Standard Base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
/// URL-safe Base64 alphabet without padding.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace kestal::support
