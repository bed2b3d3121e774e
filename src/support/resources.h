// Files embedded into the executable from resources/ at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kestal::support {

struct Resource {
  std::string_view path;  // relative to resources/, with "/" separators
  std::string_view data;
};

/// Every embedded file, sorted by path.
std::span<const Resource> AllResources();

/// The embedded file at the path, or nullopt.
std::optional<std::string_view> FindResource(std::string_view path);

}  // namespace kestal::support
