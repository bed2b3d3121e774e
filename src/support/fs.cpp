// Crash-safe writes: a reader sees the old file or the new one, never a torn one.
#include "support/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace kestal::support {
namespace {

RenameHook g_rename_hook = nullptr;

constexpr std::string_view kTmpInfix = ".tmp-";
constexpr size_t kSuffixSize = 10;

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < kSuffixSize; ++i) {
    s += kChars[rd() % (sizeof(kChars) - 1)];
  }
  return s;
}

Expected<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A fresh temporary beside the target, locked for as long as its writer lives: the lock
// is what tells a live writer's temporary from one whose writer was killed. A sweeper may
// take an unlocked file between our open and our lock and unlink it; then we try again.
Expected<int> CreateLockedTemporary(const std::filesystem::path& path, std::filesystem::path& tmp) {
  while (true) {
    tmp = path;
    tmp += std::string(kTmpInfix) + RandomSuffix();
    // O_EXCL: never reuse a leftover file whose permissions could be wider.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(SystemError("open", tmp, errno));
    }
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(SystemError("lock", tmp, err));
    }
    if (st.st_nlink > 0) {
      return fd;
    }
    ::close(fd);
  }
}

bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTmpInfix.size() + kSuffixSize || !name.starts_with(base) ||
      name.substr(base.size(), kTmpInfix.size()) != kTmpInfix) {
    return false;
  }
  for (const char c : name.substr(base.size() + kTmpInfix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Unlinks the temporary when no writer holds its lock any more, and only when the name
// still leads to the file that was locked.
void RemoveIfAbandoned(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat locked {};
  struct stat named {};
  if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == locked.st_dev &&
      named.st_ino == locked.st_ino) {
    ::unlinkat(dir_fd, name, 0);
  }
  ::close(fd);
}

// Temporaries of the same file left by writers that were killed before their rename.
void RemoveAbandonedTemporaries(const std::filesystem::path& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (IsTemporaryOf(e->d_name, base)) {
      RemoveIfAbandoned(::dirfd(d), e->d_name);
    }
  }
  ::closedir(d);
}

}  // namespace

Error SystemError(std::string_view op, const std::filesystem::path& path, int err) {
  const ErrorKind kind = err == ENOENT ? ErrorKind::kFileNotExist : ErrorKind::kGeneric;
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err), kind);
}

std::string ByteSizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) {
    return std::to_string(bytes / kKiB) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

Expected<std::string> ReadFile(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail(SystemError("open", path, errno));
  }
  const auto fail = [&](Error error) {
    ::close(fd);
    return Fail(std::move(error));
  };
  const auto too_large = [&] {
    return Error("read " + path.string() + ": file is larger than " + ByteSizeText(max_bytes),
                 ErrorKind::kFileTooLarge);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(SystemError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error("read " + path.string() + ": not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(too_large());
  }
  std::string out;
  // Sized once: growing by doubling would copy large files repeatedly.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(SystemError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    // A file that grows while it is read is held to the same bound.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
      return fail(too_large());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path LinkTarget(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (!ec) {
      return target;
    }
  }
  return path;
}

Expected<void> AtomicWrite(const std::filesystem::path& path, std::string_view data,
                           AtomicWriteOptions options) {
  mode_t mode = options.mode;
  if (options.keep_existing_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    }
  }
  std::filesystem::path tmp;
  KESTAL_TRY_ASSIGN(const int fd, CreateLockedTemporary(path, tmp), "");
  // The descriptor, and with it the lock, is kept until the temporary has its final name.
  auto cleanup = [&](Error e) -> Expected<void> {
    ::unlink(tmp.c_str());
    ::close(fd);
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(fd, data, tmp); !r) {
    return cleanup(r.error());
  }
  if (::fsync(fd) != 0) {
    return cleanup(SystemError("sync", tmp, errno));
  }
  if (::fchmod(fd, mode) != 0) {
    return cleanup(SystemError("chmod", tmp, errno));
  }
  if (g_rename_hook != nullptr) {
    if (auto r = g_rename_hook(tmp, path); !r) {
      return cleanup(r.error());
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(SystemError("rename", tmp, errno));
  }
  ::close(fd);
  // Persist the rename itself.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  RemoveAbandonedTemporaries(dir, path.filename().string());
  return {};
}

Expected<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) {
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(SystemError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    KESTAL_TRY(MakeDirs(dir.parent_path(), mode), "");
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", dir, errno));
  }
  return {};
}

void SetRenameHookForTesting(RenameHook hook) { g_rename_hook = hook; }

}  // namespace kestal::support
