// Lookup of embedded files.
#include "support/resources.h"

#include <algorithm>

namespace kestal::support {

// Binary search, which works only because AllResources() is sorted by path.
std::optional<std::string_view> FindResource(std::string_view path) {
  auto all = AllResources();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Resource& r, std::string_view p) { return r.path < p; });
  // lower_bound finds the first path not less than the wanted one, so a miss can land on another
  // file.
  if (it == all.end() || it->path != path) {
    return std::nullopt;
  }
  return it->data;
}

}  // namespace kestal::support
