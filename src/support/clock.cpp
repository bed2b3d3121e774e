// System and fake clocks.
#include "support/clock.h"

#include <condition_variable>
#include <mutex>

namespace kestal::support {

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Expected<void> SystemClock::Sleep(std::chrono::milliseconds d, const CancelToken* cancel) const {
  if (cancel == nullptr) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable cv;
    cv.wait_for(lock, d);
    return {};
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = cancel->token();
  // The predicate is always false, so a spurious wakeup goes back to waiting and only the deadline
  // or a stop ends the wait. Either way wait_for returns false, so the token has to tell which it
  // was.
  if (cv.wait_for(lock, token, d, [] { return false; }) || token.stop_requested()) {
    return Fail(CanceledError());
  }
  return {};
}

Expected<void> FakeClock::Sleep(std::chrono::milliseconds d, const CancelToken* cancel) const {
  // A canceled sleep fails before the time moves, so now_ counts completed sleeps and advances
  // only.
  if (cancel != nullptr && cancel->Canceled()) {
    return Fail(CanceledError());
  }
  now_ += d;
  return {};
}

}  // namespace kestal::support
