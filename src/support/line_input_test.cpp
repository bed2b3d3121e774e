// Prompt answers on a real pseudo-terminal: echo, hidden secrets, the end of input,
// cancellation and an interrupt while echo is off; and the stream path for everything else.
#include "support/line_input.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "support/cancel.h"

namespace kestal::support {
namespace {

class TerminalLineTest : public ::testing::Test {
 protected:
  TerminalLineTest() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
    }
    ::tcgetattr(slave_, &before_);
  }
  ~TerminalLineTest() override {
    ::close(master_);
    ::close(slave_);
  }

  bool EchoOn() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return (now.c_lflag & ECHO) != 0;
  }

  /// Types `bytes` once the terminal's echo is as `echo` asks: a hidden answer must not be
  /// typed before the reader turned echo off, or the terminal shows it.
  std::thread TypeWhen(Echo echo, std::string bytes) const {
    return std::thread([this, echo, bytes = std::move(bytes)] {
      for (int i = 0; i < 5000 && (echo == Echo::kHidden) == EchoOn(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    });
  }

  /// Whatever the terminal has shown so far.
  std::string Shown() const {
    std::string shown;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  }

  Io TerminalIo() { return Io{piped_, out_, out_, slave_, 1, true, true, false}; }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
  std::istringstream piped_{"from the pipe\n"};
  std::ostringstream out_;
};

TEST_F(TerminalLineTest, ReadsFromTheTerminalHidingSecretsAndRestoringEcho) {
  struct Case {
    const char* name;
    Echo echo;
    std::string typed;
    bool want_got;
    std::string want_line;
    std::string want_out;  // the line end after a hidden answer
    bool want_shown;       // the answer appears on the terminal
  };
  const Case cases[] = {
      {"shown", Echo::kShown, "tok-shown-1\n", true, "tok-shown-1", "", true},
      {"hidden", Echo::kHidden, "tok-hidden-2\n", true, "tok-hidden-2", "\n", false},
      {"hidden, Enter as carriage return", Echo::kHidden, "tok-cr-3\r", true, "tok-cr-3", "\n",
       false},
      {"end of input", Echo::kShown, "\x04", false, "", "", false},
      {"end of input, hidden", Echo::kHidden, "\x04", false, "", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    Io io = TerminalIo();
    CancelToken cancel;
    std::thread typist = TypeWhen(c.echo, c.typed);
    std::string line = "stale";
    auto got = ReadAnswerLine(io, io.in, cancel, c.echo, line);
    typist.join();
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.want_got);
    if (c.want_got) {
      EXPECT_EQ(line, c.want_line);
    }
    EXPECT_EQ(out_.str(), c.want_out);
    const std::string shown = Shown();
    EXPECT_EQ(shown.find(c.want_line) != std::string::npos && !c.want_line.empty(), c.want_shown)
        << shown;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(piped_.tellg(), 0);  // the stream behind the terminal is left alone
  }
}

// What is written, and whether the terminal echoed input at the moment of each write.
class EchoProbe final : public std::streambuf {
 public:
  explicit EchoProbe(std::function<bool()> echo_on) : echo_on_(std::move(echo_on)) {}
  std::vector<std::pair<std::string, bool>> writes;

 protected:
  int overflow(int c) override {
    const char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(std::string(s, static_cast<size_t>(n)), echo_on_());
    return n;
  }

 private:
  std::function<bool()> echo_on_;
};

// A token pasted the moment its prompt appears must not show, so the prompt appears only
// once echo is off.
TEST_F(TerminalLineTest, AHiddenPromptShowsOnlyOnceEchoIsOff) {
  EchoProbe probe([this] { return EchoOn(); });
  std::ostream out(&probe);
  Io io{piped_, out, out, slave_, 1, true, true, false};
  CancelToken cancel;
  std::thread typist = TypeWhen(Echo::kHidden, "pasted-token\n");
  std::string line;
  auto got = ReadAnswerLine(io, io.in, cancel, Echo::kHidden, line, "Token: ");
  typist.join();
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(line, "pasted-token");
  const std::vector<std::pair<std::string, bool>> want{{"Token: ", false}, {"\n", true}};
  EXPECT_EQ(probe.writes, want);
}

TEST_F(TerminalLineTest, CancellationEndsAWaitingReadAndPutsEchoBack) {
  for (const Echo echo : {Echo::kShown, Echo::kHidden}) {
    SCOPED_TRACE(echo == Echo::kHidden ? "hidden" : "shown");
    Io io = TerminalIo();
    CancelToken cancel;
    std::thread canceler([&] { cancel.Cancel(); });
    std::string line;
    auto got = ReadAnswerLine(io, io.in, cancel, echo, line);
    canceler.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().what();
    EXPECT_EQ(got.error().what(), "context canceled");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
  }
}

// Ctrl-C while a secret is typed, in a command that turns interrupts into cancellation:
// echo comes back first, then the interrupt reaches the command's handler as it would have.
TEST_F(TerminalLineTest, AnInterruptDuringAHiddenReadStillCancelsTheCommand) {
  CancelToken cancel;
  InterruptScope scope(cancel);
  Io io = TerminalIo();
  std::thread interrupter([this] {
    for (int i = 0; i < 5000 && EchoOn(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(::getpid(), SIGINT);
  });
  std::string line;
  auto got = ReadAnswerLine(io, io.in, cancel, Echo::kHidden, line);
  interrupter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().what();
  EXPECT_TRUE(EchoOn());
  EXPECT_EQ(out_.str(), "\n");
  // The handler's watcher thread trips the token once it sees the interrupt.
  for (int i = 0; i < 5000 && !cancel.Canceled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(cancel.Canceled());
}

TEST(ReadAnswerLine, OtherInputIsReadAsAStream) {
  std::istringstream in("first\nlast");
  std::ostringstream out;
  // A terminal flag does not matter for a stream that is not standard input.
  std::istringstream standard_input;
  Io io{standard_input, out, out, -1, 1, true, true, false};
  CancelToken cancel;
  cancel.Cancel();  // only terminal reads wait, so only they can be cancelled
  std::string line;
  for (const char* want : {"first", "last"}) {
    auto got = ReadAnswerLine(io, in, cancel, Echo::kHidden, line);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    EXPECT_EQ(line, want);
  }
  auto end = ReadAnswerLine(io, in, cancel, Echo::kHidden, line);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
  EXPECT_EQ(out.str(), "");  // no line end is added for piped answers
}

}  // namespace
}  // namespace kestal::support
