// Reading members of decoded JSON the way a struct decoder does.
#include "support/json_member.h"

#include <nlohmann/json.hpp>

namespace kestal::support {

// Keeps one wording for values of the wrong type: the overloads differ only in the JSON class they
// accept, and StringMember builds its failure from the first.
Error UnmarshalError(const nlohmann::json& value, std::string_view what) {
  return Error("cannot unmarshal " + std::string(value.type_name()) + " into " + std::string(what));
}

Error UnmarshalError(const nlohmann::ordered_json& value, std::string_view what) {
  return Error("cannot unmarshal " + std::string(value.type_name()) + " into " + std::string(what));
}

Expected<std::string> StringMember(const nlohmann::json& object, std::string_view key,
                                   std::string_view field) {
  // find gives end() on a value that is not an object, so a wrong container would read as an
  // absent member, not as an error.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail(UnmarshalError(
        *it, "field " + std::string(field.empty() ? key : field) + " of type string"));
  }
  return it->get<std::string>();
}

}  // namespace kestal::support
