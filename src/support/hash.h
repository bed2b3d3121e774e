// Message digests (libcrypto) and the byte-to-text encodings they are shown in.
#pragma once

#include <cstddef>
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
/// Base64Encode written to `out`, which must hold Base64Length(bytes.size()) bytes.
void Base64EncodeInto(std::string_view bytes, char* out);
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
/// URL-safe Base64 alphabet without padding.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace kestal::support
