// Digests through libcrypto's one-shot functions; the encoders are plain table lookups.
#include "support/hash.h"

#include <openssl/sha.h>

namespace kestal::support {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// N must be the digest size of fn, because fn writes that many bytes into a buffer of exactly N.
template <size_t N, typename F>
std::string Digest(std::string_view data, F fn) {
  unsigned char out[N];
  fn(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), N);
}

// Writes the encoding to out and returns its length.
size_t Base64Write(std::string_view bytes, const char* alphabet, bool pad, char* out) {
  char* const start = out;
  // Read as unsigned, so that bytes from 0x80 up are not sign-extended by the shifts below.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "foo" is 0x666f6f, giving 25, 38, 61,
    // 47 and so "Zm9v".
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[0] = alphabet[(v >> 18) & 63];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
    out += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left; the missing bits count as zero. "f" gives "Zg" and, when padded,
    // "Zg==".
    const unsigned v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *out++ = alphabet[(v >> 6) & 63];
    }
    if (pad) {
      for (size_t k = rest; k < 3; ++k) {
        *out++ = '=';
      }
    }
  }
  return static_cast<size_t>(out - start);
}

std::string Base64With(std::string_view bytes, const char* alphabet, bool pad) {
  // Base64Length is the padded size, hence an upper bound for both variants. Unpadded, one byte
  // reserves 4 characters, writes 2, and the resize drops the rest.
  std::string out(Base64Length(bytes.size()), '\0');
  out.resize(Base64Write(bytes, alphabet, pad, out.data()));
  return out;
}

}  // namespace

std::string Sha1(std::string_view data) { return Digest<SHA_DIGEST_LENGTH>(data, ::SHA1); }
std::string Sha256(std::string_view data) { return Digest<SHA256_DIGEST_LENGTH>(data, ::SHA256); }
std::string Sha512(std::string_view data) { return Digest<SHA512_DIGEST_LENGTH>(data, ::SHA512); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Where char is signed, shifting a byte such as 0xff directly would give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64With(bytes, kStd, true); }

// Fills exactly Base64Length(bytes.size()) characters and adds no terminating NUL.
void Base64EncodeInto(std::string_view bytes, char* out) { Base64Write(bytes, kStd, true, out); }

std::string Base64UrlEncode(std::string_view bytes) { return Base64With(bytes, kUrl, false); }

}  // namespace kestal::support
