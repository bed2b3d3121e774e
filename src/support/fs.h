// File reading and crash-safe replacement of files.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

/// For files whose size is the user's own choice (uploaded assets): no bound on the size.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

/// Reads a whole regular file (links followed) of at most max_bytes bytes. A missing file
/// fails with ErrorKind::kFileNotExist and the text "open <path>: <reason>" like the
/// system's. Without blocking, anything else (a FIFO, a device, a directory) fails with
/// "read <path>: not a regular file", and a larger file, or one that grows past the bound
/// while it is read, with "read <path>: file is larger than <bound>" (kFileTooLarge).
Expected<std::string> ReadFile(const std::filesystem::path& path, std::uint64_t max_bytes);

/// A byte count as people write bounds: "4 MiB", "512 KiB", "100 bytes".
std::string ByteSizeText(std::uint64_t bytes);

struct AtomicWriteOptions {
  mode_t mode = 0644;               // mode of a new file
  bool keep_existing_mode = false;  // reuse the replaced file's permission bits
};

/// Replaces the file's content through a fresh temporary file in the same directory
/// ("<name>.tmp-" and 10 characters of [a-z0-9]; created 0600, written, fsynced, chmod'ed,
/// renamed over the target). On any failure the temporary file is removed and the old file
/// is left as it was. The writer holds an advisory lock (flock) on its temporary until the
/// rename; after a successful write, the file's temporaries that nobody holds (left by a
/// writer that was killed) are removed.
Expected<void> AtomicWrite(const std::filesystem::path& path, std::string_view data,
                           AtomicWriteOptions options = {});

/// The file a symbolic link finally points to (so that replacing it keeps the link), or the
/// path itself when it is not a link or the link is broken.
std::filesystem::path LinkTarget(const std::filesystem::path& path);

/// Creates the directory and its parents with the mode; an existing one is kept as is.
Expected<void> MakeDirs(const std::filesystem::path& dir, mode_t mode);

/// Hook for tests: when set, AtomicWrite calls it before the rename and fails with
/// its error, so that a failing rename can be simulated.
using RenameHook = Expected<void> (*)(const std::filesystem::path& tmp,
                                      const std::filesystem::path& target);
void SetRenameHookForTesting(RenameHook hook);

/// "<op> <path>: <strerror(errno)>" with the matching error kind.
Error SystemError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace kestal::support
