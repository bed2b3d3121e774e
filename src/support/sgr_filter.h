// Writing without colour: a stream buffer that leaves out SGR escape sequences (colours,
// bold, dim, reverse video) and passes everything else on, cursor control included.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kestal::support {

class SgrFilter final : public std::streambuf {
 public:
  explicit SgrFilter(std::streambuf* target) : target_(target) {}
  SgrFilter(const SgrFilter&) = delete;
  SgrFilter& operator=(const SgrFilter&) = delete;
  ~SgrFilter() override;

  /// Passes on a sequence still unfinished, as written.
  void FlushPending();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Put(char c);

  std::streambuf* target_;
  std::string pending_;  // an escape sequence whose end has not been written yet
  std::mutex mu_;
};

/// While alive, `stream` writes through an SgrFilter; its own buffer comes back after.
class ScopedSgrFilter {
 public:
  explicit ScopedSgrFilter(std::ostream& stream)
      : stream_(stream), filter_(stream.rdbuf()), saved_(stream.rdbuf(&filter_)) {}
  ScopedSgrFilter(const ScopedSgrFilter&) = delete;
  ScopedSgrFilter& operator=(const ScopedSgrFilter&) = delete;
  ~ScopedSgrFilter() {
    stream_.flush();
    filter_.FlushPending();
    stream_.rdbuf(saved_);
  }

 private:
  std::ostream& stream_;
  SgrFilter filter_;
  std::streambuf* saved_;
};

}  // namespace kestal::support
