// The hand-advanced clock for tests.
#include "testing/manual_clock.h"

namespace kestal::testing {

support::Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Expected<void> ManualClock::Sleep(std::chrono::milliseconds d,
                                  const support::CancelToken* cancel) const {
  std::unique_lock lock(mu_);
  // The deadline is fixed on entry: several Advance() calls may add up to it. The call is counted
  // and announced before blocking, so WaitForSleepCalls() can return while this one still sleeps.
  const TimePoint until = now_ + d;
  ++sleep_calls_;
  changed_.notify_all();
  // An empty token never stops the wait. If the deadline has been reached, the result is success
  // even when `cancel` has tripped.
  const std::stop_token token = cancel != nullptr ? cancel->token() : std::stop_token();
  if (!changed_.wait(lock, token, [&] { return now_ >= until; })) {
    return Fail(support::CanceledError());
  }
  return {};
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  changed_.notify_all();
}

bool ManualClock::WaitForSleepCalls(int n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleep_calls_ >= n; });
}

}  // namespace kestal::testing
