// Lexical path handling with the semantics of Go's path/filepath (POSIX separators).
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

/// The shortest lexically equivalent path: repeated separators collapsed, "." removed,
/// ".." resolved against the preceding element (kept at the start of a relative path,
/// dropped at the root), no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

/// Everything but the last element, cleaned: "a/b" → "a", "b" → ".", "/b" → "/".
std::string DirOfPath(std::string_view path);

/// `dir` and `elem` joined by a separator and cleaned; an empty side is skipped. An
/// absolute `elem` stays inside `dir` ("/x" joined with "/y" is "/x/y").
std::string JoinPath(std::string_view dir, std::string_view elem);

}  // namespace kestal::support
