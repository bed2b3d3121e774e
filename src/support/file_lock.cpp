// Lock files that are removed on release. Removing one while another process waits on
// it is safe because every holder checks, once locked, that the name still leads to the
// file it locked; a waiter that locked a removed file starts over.
#include "support/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <thread>

#include "support/cancel.h"
#include "support/fs.h"

namespace kestal::support {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{5};

std::atomic<std::chrono::milliseconds::rep> g_test_timeout{0};

std::string FormatTimeout(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

// True when the name still leads to the open file (not removed or replaced by a release).
bool StillLinked(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

enum class TryResult { kLocked, kBusy, kStale };

Expected<TryResult> TryLock(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return TryResult::kBusy;
    }
    if (errno != EINTR) {
      return Fail(SystemError("lock", path, errno));
    }
  }
  return StillLinked(fd, path) ? TryResult::kLocked : TryResult::kStale;
}

}  // namespace

std::filesystem::path LockPathFor(const std::filesystem::path& guarded) {
  std::filesystem::path out = guarded;
  out += ".lock";
  return out;
}

Expected<FileLock> FileLock::Acquire(const std::filesystem::path& guarded,
                                     std::chrono::milliseconds timeout) {
  const std::filesystem::path path = LockPathFor(guarded);
  const Steady::time_point deadline = Steady::now() + timeout;
  while (true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return Fail(SystemError("lock", path, errno));
    }
    auto tried = TryLock(fd, path);
    while (tried && *tried == TryResult::kBusy) {
      if (InterruptRequested()) {
        ::close(fd);
        return Fail(Error("context canceled", ErrorKind::kCanceled));
      }
      if (Steady::now() >= deadline) {
        ::close(fd);
        return Fail(Error("lock " + path.string() + ": timed out after " + FormatTimeout(timeout) +
                              " waiting for another kestal process",
                          ErrorKind::kTimeout));
      }
      std::this_thread::sleep_for(kPollInterval);
      tried = TryLock(fd, path);
    }
    if (!tried) {
      ::close(fd);
      return Fail(tried.error());
    }
    if (*tried == TryResult::kLocked) {
      return FileLock(path, fd);
    }
    ::close(fd);  // locked a file a holder had already removed: open the current one
  }
}

Expected<FileLock> FileLock::Acquire(const std::filesystem::path& guarded) {
  const auto test_timeout = g_test_timeout.load();
  return Acquire(guarded,
                 test_timeout != 0 ? std::chrono::milliseconds(test_timeout) : kDefaultLockTimeout);
}

void SetLockTimeoutForTesting(std::chrono::milliseconds timeout) {
  g_test_timeout = timeout.count();
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) {
    return;
  }
  // Removed while still held, so no process can lock this name's file after it is gone.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kestal::support
