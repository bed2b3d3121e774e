// Generic URL parsing (scheme, authority, path, query, fragment) with Go's error texts.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" style: everything after the scheme when no "/"
  std::string userinfo;
  std::string host;  // as written, with brackets and port ("[::1]:8080")
  std::string path;  // still escaped
  std::string raw_query;
  std::string fragment;
  bool has_authority = false;

  /// Host without port and without IPv6 brackets.
  [[nodiscard]] std::string Hostname() const;
  /// Port digits, or "" when none.
  [[nodiscard]] std::string Port() const;
};

/// Parses an absolute or relative URL. Errors read `parse "<url>": <reason>`.
Expected<Url> ParseUrl(std::string_view text);

}  // namespace kestal::support
