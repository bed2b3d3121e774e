// Line-based edits of a project's .env: set one KEY=value line, remove a key's lines.
// Lines and names are those the start-up reader sees, so that an edit is what the next
// run reads; every other line is kept byte for byte.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "support/error.h"

namespace kestal::identity::auth {

/// True when the trimmed line is not a comment and its name (the text before the first
/// "=", trimmed) is the key.
bool EnvLineMatchesKey(std::string_view line, std::string_view key);

/// Replaces the first line of the key, or appends one; the file must exist. It keeps its
/// owner's permission bits and loses those of group and others, as it now holds a secret.
[[nodiscard]] Expected<void> UpsertEnvKey(const std::filesystem::path& path, std::string_view key,
                                          std::string_view value);

/// Removes every line of the key; silent, and the file is untouched when none matched.
void RemoveEnvKey(const std::filesystem::path& path, std::string_view key);

/// Creates <dir>/.env (0600) with the one line, or updates it; prints what it did to
/// `out` without the value, and a note when the update took group and other access away.
[[nodiscard]] Expected<void> InjectEnvAt(std::ostream& out, const std::filesystem::path& dir,
                                         std::string_view key, std::string_view value);

}  // namespace kestal::identity::auth
