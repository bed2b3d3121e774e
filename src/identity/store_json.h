// Field readers shared by the per-user stores: strict about types like the file
// format's original decoder, lenient about missing fields and nulls. What a store does
// not know is carried as JSON text and written back unchanged.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/time.h"

namespace kestal::identity::store_json {

/// Each reader leaves `out` unchanged when the key is absent or null and fails when
/// the value has another type. `obj` must be an object.
[[nodiscard]] Expected<void> ReadString(const nlohmann::ordered_json& obj, std::string_view key,
                                        std::string& out);
[[nodiscard]] Expected<void> ReadBool(const nlohmann::ordered_json& obj, std::string_view key,
                                      bool& out);
[[nodiscard]] Expected<void> ReadInt(const nlohmann::ordered_json& obj, std::string_view key,
                                     int& out);
[[nodiscard]] Expected<void> ReadTime(const nlohmann::ordered_json& obj, std::string_view key,
                                      support::Time& out);
[[nodiscard]] Expected<void> ReadOptionalTime(const nlohmann::ordered_json& obj,
                                              std::string_view key,
                                              std::optional<support::Time>& out);

/// The members of `obj` whose keys are not in `known`, in their original order, as the
/// text of one JSON object; empty when there are none.
std::string UnknownMembers(const nlohmann::ordered_json& obj,
                           std::initializer_list<std::string_view> known);
/// Adds the members of UnknownMembers' text that `out` lacks, after its own.
void AppendUnknownMembers(nlohmann::ordered_json& out, std::string_view unknown);

/// A value as text, to be written back as it was read.
std::string KeepValue(const nlohmann::ordered_json& value);
nlohmann::ordered_json KeptValue(std::string_view text);

}  // namespace kestal::identity::store_json
