// Line answers from a terminal: a poll-based reader that cancellation wakes, with echo off
// for secrets and the terminal settings put back on every way out.
#include "support/line_input.h"

#include <termios.h>

#include <atomic>
#include <csignal>
#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>

#include "support/clock.h"
#include "support/signals.h"
#include "support/terminal.h"

namespace kestal::support {
namespace {

/// Keeps echo off on a terminal while alive.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) {
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) {
      ::tcsetattr(fd_, TCSANOW, &saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

struct TerminalRead {
  Expected<bool> result;
  int signal = 0;  // a signal that ended a hidden read, to be raised again
};

/// Reads up to the line feed. Cancellation wakes the read; while echo is off, an interrupt,
/// terminate or hang-up signal wakes it too, so echo comes back before the signal acts.
TerminalRead ReadLineBytes(int fd, std::ostream& out, const CancelToken& cancel, Echo echo,
                           std::string& line, std::string_view prompt) {
  const std::unique_ptr<ByteReader> reader = SystemTerminal().OpenReader(fd);
  std::atomic<int> caught{0};
  std::optional<EchoOff> quiet;
  std::optional<SignalNotifier> signals;
  if (echo == Echo::kHidden) {
    quiet.emplace(fd);
    signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, [&](int signo) {
      caught.store(signo);
      reader->Interrupt();
    });
  }
  const std::stop_callback wake(cancel.token(), [&] { reader->Interrupt(); });
  out << prompt << std::flush;  // only now that echo is off may the prompt invite typing
  line.clear();
  bool got_any = false;
  for (;;) {
    auto b = reader->Read();
    if (!b) {
      if (caught.load() != 0 || cancel.Canceled()) {
        return {Fail(CanceledError()), caught.load()};
      }
      if (b.error().Is(EndOfInput())) {
        return {got_any, 0};
      }
      return {Fail(b.error().Wrap("read standard input")), 0};
    }
    if (*b == '\n') {
      return {true, 0};
    }
    line.push_back(static_cast<char>(*b));
    got_any = true;
  }
}

}  // namespace

Expected<bool> ReadTerminalLine(int fd, std::ostream& out, const CancelToken& cancel, Echo echo,
                                std::string& line, std::string_view prompt) {
  TerminalRead read = ReadLineBytes(fd, out, cancel, echo, line, prompt);
  if (echo == Echo::kHidden) {
    out << "\n" << std::flush;  // the line feed the terminal did not show
  }
  if (read.signal != 0) {
    // Echo is back: let the signal do what it would have done (end the process, or trip the
    // command's cancellation).
    ::raise(read.signal);
  }
  return std::move(read.result);
}

Expected<bool> ReadAnswerLine(Io& io, std::istream& in, const CancelToken& cancel, Echo echo,
                              std::string& line, std::string_view prompt) {
  if (io.in_is_terminal && &in == &io.in) {
    return ReadTerminalLine(io.in_fd, io.out, cancel, echo, line, prompt);
  }
  io.out << prompt << std::flush;
  if (!std::getline(in, line)) {
    if (in.bad()) {
      return Fail("read standard input: I/O error");
    }
    return false;
  }
  return true;
}

}  // namespace kestal::support
