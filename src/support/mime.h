// Content types by file extension, for uploads that must declare them.
#pragma once

#include <string_view>

namespace kestal::support {

/// The content type of an extension given with its dot (".html"), case-insensitive;
/// "" when the table does not know it.
[[nodiscard]] std::string_view ContentTypeByExtension(std::string_view ext);

}  // namespace kestal::support
