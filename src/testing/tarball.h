// Builds .tgz archives for tests with the system's tar.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestal::testing {

/// The gzip-compressed tar of `members` (paths relative to `root`, in this order),
/// with owner and group 0. Fails the current test when tar fails.
std::string MakeTarGz(const std::filesystem::path& root, const std::vector<std::string>& members);

}  // namespace kestal::testing
