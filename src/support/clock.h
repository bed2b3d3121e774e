// Time source behind an interface so that polling and timeouts run instantly in tests.
#pragma once

#include <chrono>

#include "support/cancel.h"
#include "support/error.h"

namespace kestal::support {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() const = 0;
  /// Waits for the duration; fails with ErrorKind::kCanceled when the token trips first.
  [[nodiscard]] virtual Expected<void> Sleep(std::chrono::milliseconds d,
                                             const CancelToken* cancel) const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] TimePoint Now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] Expected<void> Sleep(std::chrono::milliseconds d,
                                     const CancelToken* cancel) const override;
};

/// A clock that only moves when slept on or advanced; for tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  [[nodiscard]] TimePoint Now() const override { return now_; }
  [[nodiscard]] Expected<void> Sleep(std::chrono::milliseconds d,
                                     const CancelToken* cancel) const override;
  void Advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  mutable TimePoint now_;
};

/// The error a cancelled wait or transfer ends with.
Error CanceledError();

}  // namespace kestal::support
