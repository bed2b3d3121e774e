// The one JSON writer: fixed wire rules for every file and request body we produce.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

enum class JsonIndent { kCompact, kTwoSpaces };

/// Serialises a value: objects of nlohmann::json have sorted keys (maps), those of
/// ordered_json keep insertion order (records). '<', '>' and '&' become \u003c, \u003e,
/// \u0026, U+2028/U+2029 are escaped, invalid UTF-8 becomes U+FFFD. No trailing newline.
std::string WriteJson(const nlohmann::json& value, JsonIndent indent = JsonIndent::kTwoSpaces);
std::string WriteJson(const nlohmann::ordered_json& value,
                      JsonIndent indent = JsonIndent::kTwoSpaces);

/// Parses JSON text; the error text names the problem.
Expected<nlohmann::json> ParseJson(std::string_view text);
Expected<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

/// ParseJson for untrusted text: fails with "nesting depth exceeds N" when arrays and
/// objects nest deeper than `max_depth`, since copying, printing and comparing values
/// recurse once per level. The parser's "[json.exception...] " tag is left off messages
/// and bytes outside ASCII in them are written as \xNN.
Expected<nlohmann::json> ParseJsonLimited(std::string_view text, size_t max_depth);

}  // namespace kestal::support
