// A clock that only moves when the test advances it; Sleep blocks until then, so a loop
// paced by the clock (a watcher, a poll) takes exactly the steps the test allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/clock.h"

namespace kestal::testing {

class ManualClock final : public support::Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}) : now_(start) {}
  [[nodiscard]] TimePoint Now() const override;
  /// Blocks until the clock has been advanced by `d`, or `cancel` trips.
  [[nodiscard]] Expected<void> Sleep(std::chrono::milliseconds d,
                                     const support::CancelToken* cancel) const override;
  void Advance(std::chrono::milliseconds d);
  /// Waits (up to a safety limit) until Sleep has been called `n` times in all: the
  /// work a paced loop does between two sleeps is then done.
  bool WaitForSleepCalls(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  TimePoint now_;
  mutable int sleep_calls_ = 0;
};

}  // namespace kestal::testing
