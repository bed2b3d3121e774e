// Crash-safe writes: a reader sees the old file or the new one, never a torn one.
#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace kestal::support {
namespace {

RenameHook g_rename_hook = nullptr;

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 10; ++i) {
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
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + RandomSuffix();
  // O_EXCL: never reuse a leftover file whose permissions could be wider.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(SystemError("open", tmp, errno));
  }
  auto cleanup = [&](Error e) -> Expected<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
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
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SystemError("close", tmp, err));
  }
  if (g_rename_hook != nullptr) {
    if (auto r = g_rename_hook(tmp, path); !r) {
      ::unlink(tmp.c_str());
      return Fail(r.error());
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SystemError("rename", tmp, err));
  }
  // Persist the rename itself.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
