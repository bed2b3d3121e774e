// A console for prompt tests: a fake terminal fed with bytes by the test, output that
// another thread can wait on, hand-run tasks and hand-advanced timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "prompt/console.h"
#include "support/terminal.h"
#include "testing/fake_timers.h"

namespace kestal::testing {

/// Bytes the test types, shared by every reader the fake terminal opens.
class FakeKeyboard {
 public:
  void Type(std::string_view bytes);
  void End();  // end of input once the typed bytes are read
  /// Blocks until a byte, the end, or *interrupted turns true.
  Expected<unsigned char> Read(const bool* interrupted);
  void Wake(bool* interrupted);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<unsigned char> bytes_;
  bool ended_ = false;
};

class FakeTerminal final : public support::Terminal {
 public:
  bool is_terminal = true;
  bool raw_fails = false;
  int columns = 0;
  /// "raw" and "restore:<saved>" in call order.
  std::vector<std::string> calls;
  /// The keyboard behind every reader this terminal opens.
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();

  bool IsTerminal(int fd) override;
  Expected<std::string> MakeRaw(int fd) override;
  Expected<void> Restore(int fd, const std::string& saved) override;
  int Columns(int /*fd*/) override { return columns; }
  std::unique_ptr<support::ByteReader> OpenReader(int fd) override;
  /// True when every raw-mode entry was matched by a restore.
  [[nodiscard]] bool Restored() const;
};

/// Output that a test thread can wait on while a prompt writes it on another.
class SyncOutput final : public std::streambuf {
 public:
  SyncOutput() : stream_(this) {}
  std::ostream& stream() { return stream_; }
  [[nodiscard]] std::string str();
  [[nodiscard]] size_t size();
  /// Waits (up to a generous safety limit) until `text` appears at or after `from`;
  /// returns the end of the match, or npos on timeout.
  size_t WaitFor(std::string_view text, size_t from = 0);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::ostream stream_;
};

/// Tasks held until the test runs them.
class ManualTasks {
 public:
  void Spawn(std::function<void()> task);
  /// Waits for the next spawned task and runs it on the calling thread.
  void RunNext();
  [[nodiscard]] size_t Pending();
  /// Waits (up to a safety limit) until `n` tasks wait to be run.
  bool WaitPending(size_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

class FakeConsole {
 public:
  FakeConsole();
  prompt::Console& console() { return console_; }
  FakeTerminal& terminal() { return terminal_; }
  FakeKeyboard& keys() { return *terminal_.keyboard; }
  SyncOutput& output() { return out_; }
  FakeTimers& timers() { return timers_; }
  ManualTasks& tasks() { return tasks_; }

 private:
  FakeTerminal terminal_;
  SyncOutput out_;
  FakeTimers timers_;
  ManualTasks tasks_;
  prompt::Console console_;
};

}  // namespace kestal::testing
