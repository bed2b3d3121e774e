// BLAKE3 against the official vectors (every length, the extended output too) and against
// the b3sum program on random inputs; the vectorised path must match the portable one.
#include "support/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/hash.h"
#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

using Impl = Blake3::Impl;
constexpr Impl kImpls[] = {Impl::kPortable, Impl::kFastest};

std::string ImplName(Impl impl) { return impl == Impl::kPortable ? "portable" : "fastest"; }

// The vectors' input: the bytes 0, 1, ..., 250 repeated.
std::string VectorInput(size_t n) {
  std::string in(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    in[i] = static_cast<char>(i % 251);
  }
  return in;
}

TEST(Blake3, OfficialVectorsAtEveryLength) {
  std::ifstream file(std::filesystem::path(KESTAL_TESTDATA_DIR) / "blake3" / "test_vectors.json");
  ASSERT_TRUE(file) << "test vectors missing";
  const auto vectors = nlohmann::json::parse(file);
  ASSERT_FALSE(vectors.at("cases").empty());
  for (const auto& c : vectors.at("cases")) {
    const size_t len = c.at("input_len").get<size_t>();
    const std::string want = c.at("hash").get<std::string>();  // extended output, hex
    const std::string input = VectorInput(len);
    for (const Impl impl : kImpls) {
      SCOPED_TRACE(std::to_string(len) + " " + ImplName(impl));
      EXPECT_EQ(HexEncode(Blake3Hash(input, impl)), want.substr(0, 64));

      // Fed in uneven slices, then asked for the whole extended output (twice: Finalize
      // leaves the state alone).
      Blake3 h(impl);
      for (size_t i = 0, step = 1; i < len; i += step, step = step * 3 % 1031 + 1) {
        h.Update(std::string_view(input).substr(i, step));
      }
      EXPECT_EQ(HexEncode(h.Finalize(want.size() / 2)), want);
      EXPECT_EQ(HexEncode(h.Finalize()), want.substr(0, 64));
    }
  }
}

std::string B3sum(const std::filesystem::path& file) {
  const std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    return "";
  }
  char buf[128] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  return std::string(buf, n);
}

TEST(Blake3, MatchesB3sumOnRandomInputs) {
  testing::TempDir dir;
  std::mt19937_64 rng(20261214);
  // Around the block, chunk and vector-group edges, plus a few odd larger sizes.
  const size_t sizes[] = {0,
                          1,
                          63,
                          64,
                          65,
                          1023,
                          1024,
                          1025,
                          4095,
                          4096,
                          4097,
                          8191,
                          8192,
                          8193,
                          16383,
                          16385,
                          65536,
                          65537,
                          9000,
                          77777,
                          131072 + 1,
                          1 << 20,
                          (1 << 20) + 12345,
                          3'000'001};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& ch : data) {
      ch = static_cast<char>(rng());
    }
    const auto path = dir.Write("in.bin", data);
    const std::string expected = B3sum(path);
    ASSERT_EQ(expected.size(), 65u) << "b3sum output: " << expected;
    for (const Impl impl : kImpls) {
      EXPECT_EQ(HexEncode(Blake3Hash(data, impl)) + "\n", expected) << ImplName(impl);
    }
  }
}

}  // namespace
}  // namespace kestal::support
