// The network a sandbox service can be reached through: a latency before each answer, a
// bandwidth cap, and faults drawn from a seeded generator so that a run can be repeated.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::sandbox {

enum class Fault {
  kNone,
  kReset,        // the connection ends before any byte of the answer
  kUnavailable,  // 503
  kThrottled,    // 429 with Retry-After
  kStall,        // the status line and headers, then nothing
  kTruncate,     // the connection ends in the middle of the body
};
inline constexpr size_t kFaultKinds = 6;

/// How often each fault happens, as a share of requests (0 to 1, at most 1 in all).
struct FaultMix {
  std::array<double, kFaultKinds> share{};  // indexed by Fault; kNone unused
};

/// "reset=0.05,503=0.05,429=0.02,stall=0.01,truncate=0.01"; any subset, in any order.
[[nodiscard]] Expected<FaultMix> ParseFaultMix(std::string_view text);
/// The name a fault has in the mix and in the counts ("reset", "503", ...).
[[nodiscard]] std::string_view FaultName(Fault fault);

struct NetworkOptions {
  std::uint64_t seed = 1;
  std::chrono::milliseconds latency{0};  // before each answer
  std::uint64_t bandwidth = 0;           // bytes per second per connection; 0 = unlimited
  FaultMix faults;
  std::chrono::milliseconds retry_after{1000};  // what a 429 asks for
};

class Network {
 public:
  explicit Network(NetworkOptions options);

  /// The fate of the next request; every draw is counted.
  [[nodiscard]] Fault Draw();
  /// The time `bytes` take on one connection, latency included.
  [[nodiscard]] std::chrono::milliseconds Delay(std::uint64_t bytes) const;
  /// {"requests": N, "reset": N, "503": N, ...}: what was drawn so far.
  [[nodiscard]] std::string CountsJson() const;
  [[nodiscard]] const NetworkOptions& options() const { return options_; }

 private:
  NetworkOptions options_;
  std::mutex mu_;
  std::mt19937_64 engine_;
  std::array<std::atomic<std::uint64_t>, kFaultKinds> counts_{};
};

}  // namespace kestal::sandbox
