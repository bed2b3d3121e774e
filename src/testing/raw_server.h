// A server on 127.0.0.1 for the failures a real network has: one that accepts
// connections and never answers, and one that answers every request with the same
// bytes, however broken (tests only).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kestal::testing {

class RawServer {
 public:
  /// Without a reply the server never answers: connections complete and then hang. With
  /// a `pause`, the reply goes out in ten pieces with that pause before each.
  explicit RawServer(std::optional<std::string> reply = std::nullopt,
                     std::chrono::milliseconds pause = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  /// "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  /// Connections accepted when silent; requests answered otherwise.
  [[nodiscard]] int hits() const { return hits_.load(); }

  /// A 200 answer whose body is exactly `body`, with the length it really has.
  static std::string Reply(const std::string& body, const std::string& type = "application/json");

 private:
  void Serve();
  void Answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::optional<std::string> reply_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

}  // namespace kestal::testing
