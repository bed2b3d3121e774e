// Reading a zip archive held in memory into its files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::sandbox {

/// Every regular file of the archive by its stored name; directories are skipped.
[[nodiscard]] Expected<std::map<std::string, std::string>> ReadZip(std::string_view data);

}  // namespace kestal::sandbox
