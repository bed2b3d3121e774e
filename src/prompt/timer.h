// One-shot timers behind an interface: the escape-key wait and the suggestion debounce
// run on real time in the program and on a hand-advanced clock in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestal::prompt {

class Timer {
 public:
  virtual ~Timer() = default;
  /// Arms the timer to fire once after `after`; an earlier arming that has not fired yet
  /// is dropped.
  virtual void Reset(std::chrono::milliseconds after) = 0;
  virtual void Stop() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  /// `fire` runs on another thread (or the test's thread); it must only signal, not block.
  [[nodiscard]] virtual std::unique_ptr<Timer> NewTimer(std::function<void()> fire) = 0;
};

/// Timers on the steady clock, each with a small thread of its own.
std::unique_ptr<Timers> NewSteadyTimers();

}  // namespace kestal::prompt
