// Hand-advanced timers for tests.
#include "testing/fake_timers.h"

namespace kestal::testing {

// A handle on a slot that it shares with its owner. Destroying the handle only marks the slot
// dead; the slot stays in the owner's list. The owner must outlive its timers, since the
// destructor locks the owner's mutex.
class FakeTimers::FakeTimer final : public prompt::Timer {
 public:
  FakeTimer(FakeTimers& owner, std::shared_ptr<Slot> slot)
      : owner_(owner), slot_(std::move(slot)) {}
  ~FakeTimer() override {
    std::lock_guard lock(owner_.mu_);
    slot_->alive = false;
    slot_->armed = false;
  }
  void Reset(std::chrono::milliseconds after) override {
    {
      std::lock_guard lock(owner_.mu_);
      slot_->armed = true;
      // Counted from the fake time: at 100 ms, Reset(50 ms) sets the deadline to 150 ms and
      // replaces any earlier one.
      slot_->deadline = owner_.now_ + after;
    }
    owner_.changed_.notify_all();
  }
  void Stop() override {
    std::lock_guard lock(owner_.mu_);
    slot_->armed = false;
  }

 private:
  FakeTimers& owner_;
  std::shared_ptr<Slot> slot_;
};

std::unique_ptr<prompt::Timer> FakeTimers::NewTimer(std::function<void()> fire) {
  auto slot = std::make_shared<Slot>();
  slot->fire = std::move(fire);
  std::lock_guard lock(mu_);
  slots_.push_back(slot);
  return std::make_unique<FakeTimer>(*this, slot);
}

void FakeTimers::Advance(std::chrono::milliseconds d) {
  // Due slots are collected under the lock but fired after it is released, so a callback may call
  // Reset() or Stop(). Each is disarmed first, so it fires once per Reset(). Firing follows
  // creation order, not deadline order.
  std::vector<std::shared_ptr<Slot>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    for (const auto& s : slots_) {
      if (s->alive && s->armed && s->deadline <= now_) {
        s->armed = false;
        due.push_back(s);
      }
    }
  }
  for (const auto& s : due) {
    s->fire();
  }
}

int FakeTimers::Armed() {
  std::lock_guard lock(mu_);
  return ArmedLocked();
}

bool FakeTimers::WaitArmed(int n) {
  std::unique_lock lock(mu_);
  // Reset() wakes this wait; the result is false if 20 seconds pass first.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ArmedLocked() >= n; });
}

int FakeTimers::ArmedLocked() const {
  int n = 0;
  for (const auto& s : slots_) {
    n += s->alive && s->armed ? 1 : 0;
  }
  return n;
}

}  // namespace kestal::testing
