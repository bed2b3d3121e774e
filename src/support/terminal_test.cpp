// The POSIX terminal layer on a real pseudo-terminal and a pipe.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "support/terminal.h"

namespace kestal::support {
namespace {

// Exercises the system terminal against real kernel objects. A pseudo-terminal pair stands in for
// a user's terminal, while a pipe serves as the descriptor that is not a terminal and as a
// controllable input for the readers. The first test follows settings through raw mode and back,
// and the second follows bytes, an interrupt and the end of input through two readers.
TEST(SystemTerminal, RawModeRestoreAndWidth) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Terminal& term = SystemTerminal();
  EXPECT_TRUE(term.IsTerminal(slave));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(term.IsTerminal(fds[0]));
  EXPECT_FALSE(term.MakeRaw(fds[0]).has_value());

  // Settings are read directly with tcgetattr before, during and after, so the test does not
  // depend on the string that MakeRaw returns.
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  auto saved = term.MakeRaw(slave);
  ASSERT_TRUE(saved.has_value());
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
  ASSERT_TRUE(term.Restore(slave, *saved).has_value());
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // Five bytes cannot be a termios, so the size check refuses them before the terminal is touched.
  EXPECT_FALSE(term.Restore(slave, "short").has_value());

  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  // The size is set on the master side and read through the slave, since both ends share one
  // window size.
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(term.Columns(slave), 123);
  EXPECT_EQ(term.Columns(fds[0]), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(master);
  ::close(slave);
}

TEST(SystemTerminal, ReaderBytesEndAndInterrupt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = SystemTerminal().OpenReader(fds[0]);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  EXPECT_EQ(reader->Read().value(), 'a');
  EXPECT_EQ(reader->Read().value(), 'b');
  // A read blocked on an idle input ends when interrupted from another thread.
  std::thread waker([&] { reader->Interrupt(); });
  // The outcome does not depend on which thread runs first: an early Interrupt leaves its byte in
  // the wake pipe, where this Read finds it.
  auto blocked = reader->Read();
  waker.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().Is(EndOfInput()));

  // A second reader is needed because the first still has its wake byte pending and would report
  // an interrupt again.
  auto fresh = SystemTerminal().OpenReader(fds[0]);
  ::close(fds[1]);
  // With the write end closed and the pipe empty, poll returns and read yields 0, which becomes
  // EndOfInput.
  auto end = fresh->Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(EndOfInput()));
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestal::support
