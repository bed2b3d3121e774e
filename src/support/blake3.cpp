// BLAKE3 as its reference design describes it: 1 KiB chunks hashed into chaining values
// that a binary tree merges, built left to right with a stack of subtree values.
#include "support/blake3.h"

#include <algorithm>
#include <cstring>

namespace kestal::support {
namespace {

constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The vector helpers are always inlined, so no vector ever crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

// One quarter-round, on single words or on vectors of words (one lane per chunk).
template <typename T>
[[gnu::always_inline]] inline T Rotr(const T& x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <typename T>
[[gnu::always_inline]] inline void G(T* s, int a, int b, int c, int d, const T& mx, const T& my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

template <typename T>
[[gnu::always_inline]] inline void Rounds(T s[16], const T m[16]) {
  for (const auto& r : kSchedule) {
    G(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    G(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    G(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    G(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    G(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    G(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    G(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    G(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
}

// The full 16-word state after compressing one 64-byte block.
void Compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = Load32(block + 4 * i);
  }
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  Rounds(s, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Whole chunks hashed side by side, one per vector lane: the chaining values of W
// complete, non-root chunks that lie one after another in memory.
template <typename V, int W>
[[gnu::always_inline]] inline void HashChunksWide(const uint8_t* in, uint64_t counter,
                                                  std::array<uint32_t, 8>* out) {
  V h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = V{} + kIV[static_cast<size_t>(i)];
  }
  V lo;
  V hi;
  for (int lane = 0; lane < W; ++lane) {
    lo[lane] = static_cast<uint32_t>(counter + static_cast<uint64_t>(lane));
    hi[lane] = static_cast<uint32_t>((counter + static_cast<uint64_t>(lane)) >> 32);
  }
  for (size_t b = 0; b < Blake3::kChunkLen / Blake3::kBlockLen; ++b) {
    V m[16];
    for (int lane = 0; lane < W; ++lane) {
      const uint8_t* block = in + static_cast<size_t>(lane) * Blake3::kChunkLen + b * 64;
      for (int j = 0; j < 16; ++j) {
        m[j][lane] = Load32(block + 4 * j);
      }
    }
    const uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
    V s[16] = {h[0], h[1], h[2],         h[3],         h[4],         h[5],
               h[6], h[7], V{} + kIV[0], V{} + kIV[1], V{} + kIV[2], V{} + kIV[3],
               lo,   hi,   V{} + 64u,    V{} + flags};
    Rounds(s, m);
    for (int i = 0; i < 8; ++i) {
      h[i] = s[i] ^ s[i + 8];
    }
  }
  for (int lane = 0; lane < W; ++lane) {
    for (int i = 0; i < 8; ++i) {
      out[lane][static_cast<size_t>(i)] = h[i][lane];
    }
  }
}

using V4 = uint32_t __attribute__((vector_size(16)));
void HashChunks4(const uint8_t* in, uint64_t counter, std::array<uint32_t, 8>* out) {
  HashChunksWide<V4, 4>(in, counter, out);
}

#if defined(__x86_64__)
using V8 = uint32_t __attribute__((vector_size(32)));
[[gnu::target("avx2")]] void HashChunks8(const uint8_t* in, uint64_t counter,
                                         std::array<uint32_t, 8>* out) {
  HashChunksWide<V8, 8>(in, counter, out);
}
#endif

struct WideHasher {
  void (*fn)(const uint8_t*, uint64_t, std::array<uint32_t, 8>*);
  size_t width;
};

// The widest chunk hasher this CPU runs; chosen on first use.
WideHasher FastestWide() {
  static const WideHasher chosen = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
      return WideHasher{HashChunks8, 8};
    }
#endif
    return WideHasher{HashChunks4, 4};
  }();
  return chosen;
}

// Compresses a block into a new chaining value in place.
void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                     uint32_t flags) {
  uint32_t out[16];
  Compress(cv, block, counter, block_len, flags, out);
  std::memcpy(cv, out, 8 * sizeof(uint32_t));
}

// A node whose compression is still to be done: as a chaining value, or as root output.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<uint8_t, 64> block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  [[nodiscard]] std::array<uint32_t, 8> ChainingValue() const {
    std::array<uint32_t, 8> out = cv;
    CompressInPlace(out.data(), block.data(), counter, block_len, flags);
    return out;
  }

  void RootBytes(uint8_t* dst, size_t len) const {
    uint64_t block_counter = 0;
    while (len > 0) {
      uint32_t words[16];
      Compress(cv.data(), block.data(), block_counter++, block_len, flags | kRoot, words);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) {
        Store32(bytes + 4 * i, words[i]);
      }
      const size_t take = std::min(len, sizeof bytes);
      std::memcpy(dst, bytes, take);
      dst += take;
      len -= take;
    }
  }
};

Output ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  Output o{kIV, {}, 0, 64, kParent};
  for (int i = 0; i < 8; ++i) {
    Store32(o.block.data() + 4 * i, left[i]);
    Store32(o.block.data() + 32 + 4 * i, right[i]);
  }
  return o;
}

}  // namespace

Blake3::Blake3(Impl impl) : impl_(impl) { StartChunk(0); }

void Blake3::StartChunk(uint64_t counter) {
  chunk_ = Chunk{};
  chunk_.cv = kIV;
  chunk_.counter = counter;
}

// Adds input to the current chunk (never more than it can take). The last block is kept
// buffered because only the chunk's end, still unknown, tells its flags.
void Blake3::UpdateChunk(const uint8_t* data, size_t len) {
  auto start_flag = [&] { return chunk_.blocks_compressed == 0 ? kChunkStart : 0; };
  while (len > 0) {
    if (chunk_.block_len == kBlockLen) {
      CompressInPlace(chunk_.cv.data(), chunk_.block.data(), chunk_.counter, kBlockLen,
                      start_flag());
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // Whole blocks straight from the input while more input follows them.
    while (chunk_.block_len == 0 && len > kBlockLen) {
      CompressInPlace(chunk_.cv.data(), data, chunk_.counter, kBlockLen, start_flag());
      ++chunk_.blocks_compressed;
      data += kBlockLen;
      len -= kBlockLen;
    }
    const size_t take = std::min(len, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

// Merges completed subtrees: as many as the trailing zero bits of the chunk count.
void Blake3::PushChunkCv(Words cv, uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_[--stack_len_], cv).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

// Hashes groups of whole chunks side by side while input remains after them (so none
// of them can be the root). Returns the bytes consumed.
size_t Blake3::UpdateWholeChunks(const uint8_t* data, size_t len) {
  const WideHasher wide = FastestWide();
  const size_t group = wide.width * kChunkLen;
  size_t done = 0;
  std::array<Words, 8> cvs;
  while (len - done > group) {
    wide.fn(data + done, chunk_.counter, cvs.data());
    for (size_t i = 0; i < wide.width; ++i) {
      PushChunkCv(cvs[i], chunk_.counter + i + 1);
    }
    StartChunk(chunk_.counter + wide.width);
    done += group;
  }
  return done;
}

void Blake3::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t len = data.size();
  while (len > 0) {
    if (chunk_.Len() == kChunkLen) {
      const Output out{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
                       (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
      const uint64_t total = chunk_.counter + 1;
      PushChunkCv(out.ChainingValue(), total);
      StartChunk(total);
    }
    if (impl_ == Impl::kFastest && chunk_.Len() == 0) {
      const size_t done = UpdateWholeChunks(p, len);
      p += done;
      len -= done;
      if (len == 0) {
        break;
      }
    }
    const size_t take = std::min(len, kChunkLen - chunk_.Len());
    UpdateChunk(p, take);
    p += take;
    len -= take;
  }
}

std::string Blake3::Finalize(size_t out_len) const {
  std::array<uint8_t, 64> block{};
  std::memcpy(block.data(), chunk_.block.data(), chunk_.block_len);
  Output out{chunk_.cv, block, chunk_.counter, chunk_.block_len,
             (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
  for (int i = stack_len_ - 1; i >= 0; --i) {
    out = ParentOutput(stack_[static_cast<size_t>(i)], out.ChainingValue());
  }
  std::string digest(out_len, '\0');
  out.RootBytes(reinterpret_cast<uint8_t*>(digest.data()), out_len);
  return digest;
}

std::string Blake3Hash(std::string_view data, Blake3::Impl impl) {
  Blake3 h(impl);
  h.Update(data);
  return h.Finalize();
}

}  // namespace kestal::support
