// Timers on a hand-advanced clock: Advance() fires whatever has come due, on the caller's
// thread, so timing-dependent prompt code runs deterministically in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "prompt/timer.h"

namespace kestal::testing {

class FakeTimers final : public prompt::Timers {
 public:
  std::unique_ptr<prompt::Timer> NewTimer(std::function<void()> fire) override;

  /// Moves the clock forward and fires the timers that came due.
  void Advance(std::chrono::milliseconds d);
  /// Number of timers armed right now.
  [[nodiscard]] int Armed();
  /// Waits (up to a safety limit) until at least `n` timers are armed.
  bool WaitArmed(int n = 1);

 private:
  struct Slot {
    std::function<void()> fire;
    bool armed = false;
    std::chrono::milliseconds deadline{0};
    bool alive = true;
  };
  class FakeTimer;

  int ArmedLocked() const;

  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace kestal::testing
