// Small string helpers shared by every area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestal::support {

/// Trims ASCII and Unicode white space as Go's strings.TrimSpace does (ASCII set is enough here).
std::string_view TrimSpace(std::string_view s);
/// The text without the white space at its end (the set TrimSpace removes).
std::string_view TrimRightSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

/// Go's %q: a double-quoted string with Go escape sequences (strconv.Quote).
std::string Quote(std::string_view s);

}  // namespace kestal::support
