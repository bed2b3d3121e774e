// Advisory locks that serialize read-modify-write cycles of a file between processes.
#pragma once

#include <chrono>
#include <filesystem>

#include "support/error.h"

namespace kestal::support {

inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};

/// An exclusive flock(2) on a lock file beside the file it guards ("<file>.lock", created
/// 0600). The lock file is removed on release, so none is left behind; a holder killed
/// mid-change leaves an empty one that the next holder reuses and removes.
///
/// Waiting polls until the time-out, then fails with "lock <path>: timed out after 10s
/// waiting for another kestal process" (ErrorKind::kTimeout); Ctrl-C under an
/// InterruptScope ends the wait with "context canceled" (ErrorKind::kCanceled).
/// A second lock on the same file from one process waits like another process would.
class FileLock {
 public:
  /// Locks `guarded` through its lock file; the directory must exist.
  [[nodiscard]] static Expected<FileLock> Acquire(const std::filesystem::path& guarded,
                                                  std::chrono::milliseconds timeout);
  /// The same with kDefaultLockTimeout (or the one set for tests).
  [[nodiscard]] static Expected<FileLock> Acquire(const std::filesystem::path& guarded);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Release();

  std::filesystem::path path_;
  int fd_ = -1;
};

/// "<file>.lock".
std::filesystem::path LockPathFor(const std::filesystem::path& guarded);

/// Hook for tests: the time-out of Acquire without one (zero: back to the default).
void SetLockTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace kestal::support
