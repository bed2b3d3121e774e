// The deploy directory's files, read whole, with the symbolic-link policy: a link may
// only lead to something inside the directory.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/error.h"

namespace kestal::deploy {

/// Relative path (forward slashes, no leading "/") to the file's whole content.
using FileSet = std::map<std::string, std::string>;

/// Every file below the directory, hidden ones included. A link to a file inside the
/// directory is uploaded under the link's path; a link to a directory is skipped; a link
/// whose final target lies outside the directory fails the whole collection.
[[nodiscard]] Expected<FileSet> collectFiles(const std::filesystem::path& assets_dir);

/// slugify of the project directory's name (the assets directory's parent), or
/// "kestal-app" when nothing is left of it.
[[nodiscard]] std::string projectNameFor(const std::filesystem::path& assets_dir);

/// Lowercase ASCII letters and digits; runs of " ", "-", "." and "_" become one "-";
/// everything else is dropped; "-" trimmed from both ends.
[[nodiscard]] std::string slugify(std::string_view text);

}  // namespace kestal::deploy
