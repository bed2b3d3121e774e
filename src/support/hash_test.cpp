// Digests against published test vectors; encoders across all padding lengths.
#include "support/hash.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // Covers empty input, and a 64-byte digest that is 21 groups of three plus one byte, hence the
  // "==" at the end.
  EXPECT_EQ(Base64Encode(Sha512("")),
            "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+"
            "DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
}

TEST(Hash, Base64Variants) {
  struct Case {
    std::string in, std, url;
  };
  // Lengths 0 to 4 reach each remainder modulo 3. The last row's bytes split into the indexes 62,
  // 63, 62, 63, the only places where the two alphabets differ, and also check bytes above 0x7f.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
  }
}

}  // namespace
}  // namespace kestal::support
