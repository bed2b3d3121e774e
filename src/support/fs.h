// File reading and crash-safe replacement of files.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

/// Reads a whole file. A missing file fails with ErrorKind::kFileNotExist; the
/// error text is "open <path>: <reason>" like the system's.
Expected<std::string> ReadFile(const std::filesystem::path& path);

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
