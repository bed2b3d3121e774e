// An in-process Context for unit tests: captured streams, a map environment, a fake
// clock, a fresh temporary home, a recording browser, and a console of fake parts.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "context.h"
#include "testing/fake_console.h"
#include "testing/fake_timers.h"
#include "testing/temp_dir.h"

namespace kestal::testing {

class RecordingBrowser final : public Browser {
 public:
  Expected<void> Open(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class TestContext {
 public:
  /// stdin holds `input`; HOME is a fresh temp dir; XDG_CONFIG_HOME is unset; the npm
  /// registry is a closed local port.
  explicit TestContext(std::string input = "");

  Context& ctx() { return ctx_; }
  [[nodiscard]] std::string out() const { return out_.str(); }
  [[nodiscard]] std::string err() const { return err_.str(); }
  support::MapEnv& env() { return env_; }
  support::FakeClock& clock() { return clock_; }
  RecordingBrowser& browser() { return browser_; }
  /// The prompts' terminal: no terminal until a test sets is_terminal and types keys.
  FakeTerminal& terminal() { return terminal_; }
  FakeTimers& timers() { return timers_; }
  ManualTasks& tasks() { return tasks_; }
  const TempDir& home() const { return home_; }
  /// Re-derives dirs and origins after the environment changed.
  void Refresh();

 private:
  TempDir home_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  support::Io io_;
  support::MapEnv env_;
  support::FakeClock clock_;
  support::CurlTransport http_;
  RecordingBrowser browser_;
  support::RealProcesses processes_;
  support::CancelToken cancel_;
  Settings settings_;
  FakeTerminal terminal_;
  FakeTimers timers_;
  ManualTasks tasks_;
  support::Services services_;
  Context ctx_;
};

}  // namespace kestal::testing
