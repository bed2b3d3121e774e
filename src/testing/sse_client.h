// A raw-socket reader of a streamed HTTP response (server-sent events), for
// tests: a blocking HTTP client would wait for the end of a stream that never
// ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestal::testing {

class StreamReader {
 public:
  /// Connects to 127.0.0.1:port and sends "GET <path>".
  StreamReader(int port, std::string_view path);
  /// Connects to 127.0.0.1:port and sends nothing yet.
  explicit StreamReader(int port);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  /// Sends raw bytes (requests written by hand); false when the connection failed.
  bool Send(std::string_view raw);
  /// Reads until `text` occurs `count` times in what arrived since the start,
  /// the peer closes, or the deadline passes; returns whether it occurred that
  /// often.
  bool WaitFor(std::string_view text, size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));
  /// Everything received so far (status line and headers included).
  [[nodiscard]] const std::string& received() const { return received_; }
  /// How often `text` occurs in what arrived so far.
  [[nodiscard]] size_t Count(std::string_view text) const;
  /// Reads until the peer closes the connection or the deadline passes.
  bool WaitForClose(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void Close();
  /// Closes with a reset, as a browser that gives up on a page does: the peer's next
  /// write fails.
  void Reset();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

}  // namespace kestal::testing
