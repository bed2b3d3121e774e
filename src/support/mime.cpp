// A fixed table: the result must not depend on the machine the upload runs on.
#include "support/mime.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kestal::support {

// Lower-cases a copy of the extension and scans a small constant table for an exact match, so
// ".HTML" finds ".html" while "html" without its dot finds nothing. The result views a string
// literal, so it outlives both the argument and the local copy.
std::string_view ContentTypeByExtension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTable = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string lower(ext);
  // Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const auto& [key, type] : kTable) {
    if (key == lower) {
      return type;
    }
  }
  return {};
}

}  // namespace kestal::support
