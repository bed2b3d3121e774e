// Steady-clock timers: one waiting thread per timer, ended when the timer is destroyed.
#include "prompt/timer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestal::prompt {
namespace {

// Runs a callback once after a delay, on a thread that lives as long as the timer. Reset and Stop
// change the arming under mu_, raise generation_ and wake Loop, which gives up a wait whose
// generation has moved on. The callback runs without the lock, so it may call Reset or Stop
// itself, but a Stop made while it runs does not wait for it.
class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(std::function<void()> fire)
      : fire_(std::move(fire)), thread_([this] { Loop(); }) {}

  ~SteadyTimer() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    // Waits for a callback that is already running, so a timer must not be destroyed from inside
    // its own callback.
    thread_.join();
  }

  void Reset(std::chrono::milliseconds after) override {
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      deadline_ = std::chrono::steady_clock::now() + after;
      ++generation_;
    }
    cv_.notify_all();
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      armed_ = false;
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      const uint64_t gen = generation_;
      const auto deadline = deadline_;
      // Ends early when the generation changes: a Reset during the wait takes it from 1 to 2, and
      // the loop starts again with the new deadline.
      cv_.wait_until(lock, deadline, [&] { return quit_ || generation_ != gen; });
      if (quit_ || generation_ != gen || std::chrono::steady_clock::now() < deadline) {
        continue;
      }
      // Cleared before the lock is released, so that a Reset made by the callback is not undone.
      armed_ = false;
      lock.unlock();
      fire_();
      lock.lock();
    }
  }

  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool armed_ = false;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;  // last: starts after every other member is ready
};

class SteadyTimers final : public Timers {
 public:
  std::unique_ptr<Timer> NewTimer(std::function<void()> fire) override {
    return std::make_unique<SteadyTimer>(std::move(fire));
  }
};

}  // namespace

std::unique_ptr<Timers> NewSteadyTimers() { return std::make_unique<SteadyTimers>(); }

}  // namespace kestal::prompt
