// The program's console.
#include "prompt/console.h"

#include <thread>

namespace kestal::prompt {
namespace {

// Stands in when the streams say standard input is no terminal (tests, redirects), so
// nothing probes the process's real descriptors behind the streams' back.
class NoTerminal final : public support::Terminal {
 public:
  bool IsTerminal(int /*fd*/) override { return false; }
  Expected<std::string> MakeRaw(int /*fd*/) override { return Fail("not a terminal"); }
  Expected<void> Restore(int /*fd*/, const std::string& /*saved*/) override { return {}; }
  int Columns(int /*fd*/) override { return 0; }
  std::unique_ptr<support::ByteReader> OpenReader(int /*fd*/) override { return nullptr; }
};

}  // namespace

Console SystemConsole(const support::Io& io) {
  static NoTerminal no_terminal;
  support::Terminal& terminal =
      io.in_is_terminal ? support::SystemTerminal() : static_cast<support::Terminal&>(no_terminal);
  std::ostream& out = io.out;
  return Console{
      out,
      io.in_fd,
      io.out_fd,
      terminal,
      SystemTimers(),
      [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
  };
}

Error InterruptedError() { return Error::WithDetail("interrupted", Interrupted{}); }

}  // namespace kestal::prompt
