// Test console pieces.
#include "testing/fake_console.h"

namespace kestal::testing {
namespace {

// Lets a test thread drive a prompt running on another thread without sleeping. Typed bytes,
// written output and spawned tasks each sit behind a mutex and a condition variable, so the
// waiting side wakes when something changes. Waits for output and tasks are bounded by this limit,
// so a missing event fails a test instead of hanging it; keyboard reads wait without a limit until
// a byte, the end or an interrupt.
constexpr auto kSafetyLimit = std::chrono::seconds(20);

}  // namespace

void FakeKeyboard::Type(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  cv_.notify_all();
}

void FakeKeyboard::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// The flag belongs to one reader while the bytes are shared, so interrupting a reader leaves typed
// input for the next one.
Expected<unsigned char> FakeKeyboard::Read(const bool* interrupted) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return *interrupted || ended_ || !bytes_.empty(); });
  if (*interrupted) {
    return Fail("read interrupted");
  }
  // Reached when input has ended; checking the queue rather than ended_ delivers bytes typed
  // before End first.
  if (bytes_.empty()) {
    return Fail(support::EndOfInput());
  }
  const unsigned char b = bytes_.front();
  bytes_.pop_front();
  return b;
}

// The flag is set under the mutex so that a reader cannot test it, miss the change and then sleep
// through the notification. All waiters are woken, and each checks its own flag.
void FakeKeyboard::Wake(bool* interrupted) {
  {
    std::lock_guard lock(mu_);
    *interrupted = true;
  }
  cv_.notify_all();
}

bool FakeTerminal::IsTerminal(int /*fd*/) { return is_terminal; }

Expected<std::string> FakeTerminal::MakeRaw(int /*fd*/) {
  // A failed entry is not recorded, so it needs no matching restore.
  if (raw_fails) {
    return Fail("raw mode not available");
  }
  calls.push_back("raw");
  return std::string("cooked");
}

Expected<void> FakeTerminal::Restore(int /*fd*/, const std::string& saved) {
  calls.push_back("restore:" + saved);
  return {};
}

bool FakeTerminal::Restored() const {
  int depth = 0;
  for (const auto& c : calls) {
    // Anything other than "raw" counts as a restore. "raw", "restore:cooked" sums to 0 and passes;
    // no calls at all yields false.
    depth += c == "raw" ? 1 : -1;
  }
  return depth == 0 && !calls.empty();
}

std::unique_ptr<support::ByteReader> FakeTerminal::OpenReader(int /*fd*/) {
  // Shares the keyboard; the reader's lifetime ends with the prompt that opened it.
  struct Shared final : support::ByteReader {
    explicit Shared(std::shared_ptr<FakeKeyboard> k) : keyboard(std::move(k)) {}
    Expected<unsigned char> Read() override { return keyboard->Read(&interrupted); }
    void Interrupt() override { keyboard->Wake(&interrupted); }
    std::shared_ptr<FakeKeyboard> keyboard;
    bool interrupted = false;  // guarded by the keyboard's mutex
  };
  return std::make_unique<Shared>(keyboard);
}

std::string SyncOutput::str() {
  std::lock_guard lock(mu_);
  return data_;
}

size_t SyncOutput::size() {
  std::lock_guard lock(mu_);
  return data_.size();
}

// The result can be passed as the next from, so a repeated prompt text is not matched twice:
// finding ">" at index 2 returns 3.
size_t SyncOutput::WaitFor(std::string_view text, size_t from) {
  std::unique_lock lock(mu_);
  size_t at = std::string::npos;
  cv_.wait_for(lock, kSafetyLimit, [&] {
    at = data_.find(text, from);
    return at != std::string::npos;
  });
  return at == std::string::npos ? at : at + text.size();
}

// No buffer area is set, so single characters arrive here and take the same locked path as longer
// writes.
SyncOutput::int_type SyncOutput::overflow(int_type ch) {
  if (ch != traits_type::eof()) {
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
  }
  return ch;
}

std::streamsize SyncOutput::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lock(mu_);
    data_.append(s, static_cast<size_t>(n));
  }
  cv_.notify_all();
  return n;
}

void ManualTasks::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void ManualTasks::RunNext() {
  std::function<void()> task;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafetyLimit, [&] { return !tasks_.empty(); })) {
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Runs after the lock is released, so a task may spawn another or query the queue without
  // deadlocking. If the wait timed out, nothing runs.
  task();
}

bool ManualTasks::WaitPending(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kSafetyLimit, [&] { return tasks_.size() >= n; });
}

size_t ManualTasks::Pending() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// console_ is declared last, so the parts it is given are built before it and destroyed after it.
// The lambda captures this, which ties the console to this object's address.
FakeConsole::FakeConsole()
    : console_{out_.stream(),
               0,
               1,
               terminal_,
               timers_,
               [this](std::function<void()> task) { tasks_.Spawn(std::move(task)); }} {}

}  // namespace kestal::testing
