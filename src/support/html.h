// Escaping text for HTML element content and quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

/// '&', '<', '>', '"' and '\'' as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace kestal::support
