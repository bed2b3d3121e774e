// Field readers shared by the per-user stores: strict about types like the file
// format's original decoder, lenient about missing fields and nulls.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/time.h"

namespace kestal::identity::store_json {

/// Each reader leaves `out` unchanged when the key is absent or null and fails when
/// the value has another type. `obj` must be an object.
[[nodiscard]] Expected<void> ReadString(const nlohmann::json& obj, std::string_view key,
                                        std::string& out);
[[nodiscard]] Expected<void> ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);
[[nodiscard]] Expected<void> ReadInt(const nlohmann::json& obj, std::string_view key, int& out);
[[nodiscard]] Expected<void> ReadTime(const nlohmann::json& obj, std::string_view key,
                                      support::Time& out);
[[nodiscard]] Expected<void> ReadOptionalTime(const nlohmann::json& obj, std::string_view key,
                                              std::optional<support::Time>& out);

}  // namespace kestal::identity::store_json
