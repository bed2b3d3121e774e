// Exact source text of a value inside a JSON document, for values that must be
// passed on byte for byte (a re-serialised value would change key order,
// spacing and escapes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestal::support {

/// One step from a value to a member (object key) or element (array index).
using JsonStep = std::variant<std::string, size_t>;

/// The text of the value reached by following `path` from the document root,
/// without surrounding white space; nullopt when a step does not exist or the
/// text is not JSON. With duplicate keys the last member wins, as most decoders
/// do.
std::optional<std::string_view> RawJsonAt(std::string_view text, const std::vector<JsonStep>& path);

}  // namespace kestal::support
