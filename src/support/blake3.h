// BLAKE3 (default hash mode), portable C++: Debian ships no C library for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestal::support {

/// Incremental BLAKE3 hasher. Feed bytes with Update in any slicing; Finalize may be
/// called more than once and does not change the state.
class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;
  static constexpr size_t kBlockLen = 64;
  static constexpr size_t kChunkLen = 1024;

  /// kPortable: one block at a time, the reference. kFastest: whole chunks side by side
  /// with the widest vector unit the CPU has (same output).
  enum class Impl { kPortable, kFastest };

  explicit Blake3(Impl impl = Impl::kFastest);
  void Update(std::string_view data);
  /// The first `out_len` bytes of the extendable output (32 is the normal digest).
  [[nodiscard]] std::string Finalize(size_t out_len = kOutLen) const;

 private:
  using Words = std::array<uint32_t, 8>;

  struct Chunk {
    Words cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    [[nodiscard]] size_t Len() const { return blocks_compressed * kBlockLen + block_len; }
  };

  void StartChunk(uint64_t counter);
  void UpdateChunk(const uint8_t* data, size_t len);
  void PushChunkCv(Words cv, uint64_t total_chunks);
  size_t UpdateWholeChunks(const uint8_t* data, size_t len);

  Impl impl_;

  Chunk chunk_;
  std::array<Words, 54> stack_{};  // enough for 2^54 chunks
  uint8_t stack_len_ = 0;
};

/// The 32-byte BLAKE3 digest of the data.
std::string Blake3Hash(std::string_view data, Blake3::Impl impl = Blake3::Impl::kFastest);

}  // namespace kestal::support
