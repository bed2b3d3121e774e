// Lexical path cleaning and joining, as Go's filepath.Clean, Dir and Join do.
#include "support/path.h"

#include <vector>

namespace kestal::support {

// Splits a path at slashes and keeps a stack of the elements that survive, without asking the file
// system, so a symlink before ".." is not followed. DirOfPath and JoinPath only cut or glue
// strings and leave the rest to CleanPath.
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements a relative path cannot resolve
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // Only elements above the kept ".." prefix can be popped. In "a/../.." the first ".."
      // removes "a"; the second finds the stack empty and is kept.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirOfPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/b" gives "/" and not an empty string, which would clean to
  // ".".
  return CleanPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view elem) {
  if (dir.empty()) {
    return elem.empty() ? "" : CleanPath(elem);
  }
  if (elem.empty()) {
    return CleanPath(dir);
  }
  std::string joined(dir);
  joined += '/';
  joined += elem;
  return CleanPath(joined);
}

}  // namespace kestal::support
