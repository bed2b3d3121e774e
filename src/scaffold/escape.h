// Escaping for card values that reach generated code: a card comes from the network,
// so none of its text may leave the string, comment or element it is written into.
#pragma once

#include <string>
#include <string_view>

namespace kestal::scaffold {

/// A JSON string literal (double quotes), with '<', '>', '&' as \u003c, \u003e, \u0026,
/// U+2028/U+2029 escaped and invalid UTF-8 replaced: safe as a JavaScript value.
std::string jsonString(std::string_view s);

/// Single-line text for a `//` comment: CR, LF, U+2028 and U+2029 each become a space.
std::string sanitizeComment(std::string_view s);

/// sanitizeComment of a content type, "unknown" when it is empty.
std::string commentType(std::string_view content_type);

/// '&', '<', '>', '"' as entities; single quotes stay (attributes are double-quoted).
std::string htmlEscape(std::string_view text);

/// The body of a single-quoted string inside an inline <script>: backslash, quotes,
/// '<', '>', '&', '+', '/' ("\/"), control characters and U+2028/U+2029 escaped.
std::string jsStringEscape(std::string_view s);

}  // namespace kestal::scaffold
