// POSIX terminal control: termios raw mode, TIOCGWINSZ, and a poll-based byte reader
// that a self-pipe can wake so no read outlives its prompt.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/terminal.h"

namespace kestal::support {
namespace {

// Turns a file descriptor into a raw-mode, byte-at-a-time input source using termios, ioctl and
// poll. The terminal object keeps no state of its own: MakeRaw hands the old settings back to the
// caller, who passes them to Restore, and OpenReader returns a separate reader object. A reader
// polls the input together with a private pipe, so another thread can end a blocked read by
// writing to that pipe. System call failures come back as errors built from errno.
Error ErrnoError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Borrows fd_ and never closes it, but owns both ends of wake_. The byte written by Interrupt is
// never drained, so an interrupted reader stays interrupted and later input needs a new reader.
class PosixReader final : public ByteReader {
 public:
  explicit PosixReader(int fd) : fd_(fd) {
    if (::pipe(wake_) != 0) {
      // Marks the pipe as absent. Read then polls the input alone, Interrupt does nothing and the
      // destructor has nothing to close.
      wake_[0] = wake_[1] = -1;
    }
  }
  ~PosixReader() override {
    for (int fd : wake_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  Expected<unsigned char> Read() override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail(ErrnoError("read"));
      }
      // The wake pipe is checked before the input, so an interrupt wins when both are ready and
      // the pending input byte is left unread for a later reader.
      if (wake_[0] >= 0 && fds[1].revents != 0) {
        return Fail("read interrupted");
      }
      unsigned char b = 0;
      const ssize_t got = ::read(fd_, &b, 1);
      if (got == 1) {
        return b;
      }
      if (got == 0) {
        return Fail(EndOfInput());
      }
      // Readiness from poll does not guarantee a byte, so both cases go back to waiting.
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      if (errno == EIO) {  // the terminal went away: treat as the end of input
        return Fail(EndOfInput());
      }
      return Fail(ErrnoError("read"));
    }
  }

  void Interrupt() override {
    if (wake_[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
    }
  }

 private:
  int fd_;
  int wake_[2] = {-1, -1};
};

class PosixTerminal final : public Terminal {
 public:
  bool IsTerminal(int fd) override {
    termios t{};
    return ::tcgetattr(fd, &t) == 0;
  }

  // Returns the previous termios as raw bytes in a string, which keeps the platform type out of
  // the interface.
  Expected<std::string> MakeRaw(int fd) override {
    termios old{};
    if (::tcgetattr(fd, &old) != 0) {
      return Fail(ErrnoError("get terminal settings"));
    }
    termios raw = old;
    // Without ICRNL, Enter arrives as '\r' rather than '\n'; without ISIG below, Ctrl-C arrives as
    // byte 3 rather than raising a signal.
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // One byte minimum and no timer: a read blocks until something is typed, then returns at once.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
      return Fail(ErrnoError("set terminal settings"));
    }
    return std::string(reinterpret_cast<const char*>(&old), sizeof old);
  }

  Expected<void> Restore(int fd, const std::string& saved) override {
    termios old{};
    if (saved.size() != sizeof old) {
      return Fail("restore terminal: invalid saved settings");
    }
    // Copied rather than cast, because a string's buffer carries no alignment promise for termios.
    // The size check above keeps the copy within bounds.
    std::memcpy(&old, saved.data(), sizeof old);
    if (::tcsetattr(fd, TCSANOW, &old) != 0) {
      return Fail(ErrnoError("restore terminal settings"));
    }
    return {};
  }

  // Zero means the width is unknown, for instance when fd is not a terminal.
  int Columns(int fd) override {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
      return 0;
    }
    return ws.ws_col;
  }

  std::unique_ptr<ByteReader> OpenReader(int fd) override {
    return std::make_unique<PosixReader>(fd);
  }
};

}  // namespace

Terminal& SystemTerminal() {
  static PosixTerminal terminal;
  return terminal;
}

}  // namespace kestal::support
