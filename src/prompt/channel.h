// Small bounded queues that several waiters can watch through one Waker, so a prompt loop
// can wait for whichever of its sources is ready first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kestal::prompt {

/// A wake-up counter: producers Notify(), a consumer waits until the count moves.
class Waker {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  [[nodiscard]] uint64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  /// Blocks until the count differs from `seen`.
  void WaitPast(uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

/// A bounded FIFO that can be closed; Push blocks while full (until closed).
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity, std::shared_ptr<Waker> waker = nullptr)
      : capacity_(capacity), waker_(std::move(waker)) {}

  /// Adds a value, waiting for room; false when the channel is closed.
  bool Push(T value) {
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    Signal();
    return true;
  }

  /// Adds a value only if there is room right now.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    Signal();
    return true;
  }

  /// Removes the oldest value if there is one.
  std::optional<T> TryPop() { return PopFront(std::unique_lock(mu_)); }

  /// Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    data_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopFront(std::move(lock));
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    space_.notify_all();
    Signal();
  }

  /// Closed with nothing left to read.
  [[nodiscard]] bool Drained() {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

 private:
  /// Takes the oldest value under the held lock, then wakes a blocked Push.
  std::optional<T> PopFront(std::unique_lock<std::mutex> lock) {
    if (items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    space_.notify_all();
    return out;
  }

  void Signal() {
    data_.notify_all();
    if (waker_) {
      waker_->Notify();
    }
  }

  const size_t capacity_;
  std::shared_ptr<Waker> waker_;
  std::mutex mu_;
  std::condition_variable data_;
  std::condition_variable space_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kestal::prompt
