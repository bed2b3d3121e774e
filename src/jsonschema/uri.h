// JSON Pointer tokens and URI references: how $id and $ref name places in a document.
#pragma once

#include <string>
#include <string_view>

namespace kestal::jsonschema::detail {

/// A JSON Pointer reference token with "~" and "/" escaped ("~0", "~1").
std::string EscapeToken(std::string_view token);
/// The inverse of EscapeToken.
std::string UnescapeToken(std::string_view token);
/// Decodes %XX escapes (a URI fragment holding a JSON Pointer); others stay as they are.
std::string PercentDecode(std::string_view s);
/// Resolves a reference against a base URI; both may carry a fragment.
std::string ResolveUri(std::string_view base, std::string_view ref);

}  // namespace kestal::jsonschema::detail
