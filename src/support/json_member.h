// Reading members of decoded JSON the way a struct decoder does: absent and null are
// empty, another type is an error in one wording.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

/// "cannot unmarshal <json type> into <what>" for a value of the wrong shape.
Error UnmarshalError(const nlohmann::json& value, std::string_view what);
Error UnmarshalError(const nlohmann::ordered_json& value, std::string_view what);

/// The string member `key` of `object`: "" when absent or null; another type fails with
/// "cannot unmarshal <type> into field <field> of type string" (`field` is the member's
/// path for the message; empty means `key`). `object` must be an object.
[[nodiscard]] Expected<std::string> StringMember(const nlohmann::json& object, std::string_view key,
                                                 std::string_view field = {});

}  // namespace kestal::support
