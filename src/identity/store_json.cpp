// Typed field reads for the per-user stores.
#include "identity/store_json.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json_member.h"

namespace kestal::identity::store_json {
namespace {

// The value at key, or nullptr when absent or null.
const nlohmann::ordered_json* Field(const nlohmann::ordered_json& obj, std::string_view key) {
  // On a value that is not an object, find gives end(), so it reads as having no members. The
  // returned pointer refers into obj.
  const auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

// A string under enterprise, for instance, is reported as "field enterprise of type bool".
Error FieldTypeError(const nlohmann::ordered_json& v, std::string_view key, std::string_view type) {
  return support::UnmarshalError(v, "field " + std::string(key) + " of type " + std::string(type));
}

}  // namespace

// An absent or null member is a success that leaves out untouched, so the caller's default stands.
// The other readers follow the same rule.
Expected<void> ReadString(const nlohmann::ordered_json& obj, std::string_view key,
                          std::string& out) {
  if (const auto* v = Field(obj, key)) {
    if (!v->is_string()) {
      return Fail(FieldTypeError(*v, key, "string"));
    }
    out = v->get<std::string>();
  }
  return {};
}

// Nothing is converted: "yes" and 1 are type errors.
Expected<void> ReadBool(const nlohmann::ordered_json& obj, std::string_view key, bool& out) {
  if (const auto* v = Field(obj, key)) {
    if (!v->is_boolean()) {
      return Fail(FieldTypeError(*v, key, "bool"));
    }
    out = v->get<bool>();
  }
  return {};
}

Expected<void> ReadInt(const nlohmann::ordered_json& obj, std::string_view key, int& out) {
  if (const auto* v = Field(obj, key)) {
    bool fits = false;
    // Tested first because is_number_integer is true for unsigned values too, and a huge one would
    // wrap as int64_t. For example, 2147483648 is refused with a 32-bit int; so is 3.0, which is a
    // float.
    if (v->is_number_unsigned()) {
      fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max());
    } else if (v->is_number_integer()) {
      const int64_t i = v->get<int64_t>();
      fits = i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max();
    }
    if (!fits) {
      return Fail(FieldTypeError(*v, key, "int"));
    }
    out = v->get<int>();
  }
  return {};
}

Expected<void> ReadTime(const nlohmann::ordered_json& obj, std::string_view key,
                        support::Time& out) {
  if (const auto* v = Field(obj, key)) {
    if (!v->is_string()) {
      return Fail(FieldTypeError(*v, key, "time"));
    }
    KESTAL_TRY_ASSIGN(out, support::ParseTime(v->get<std::string>()), "");
  }
  return {};
}

Expected<void> ReadOptionalTime(const nlohmann::ordered_json& obj, std::string_view key,
                                std::optional<support::Time>& out) {
  // ReadTime also succeeds when the member is missing, so without this check the zero time would
  // be stored as a real value.
  if (Field(obj, key) != nullptr) {
    support::Time t;
    KESTAL_TRY(ReadTime(obj, key, t), "");
    out = t;
  }
  return {};
}

// Keeps the order read; an empty result means there was nothing to keep.
std::string UnknownMembers(const nlohmann::ordered_json& obj,
                           std::initializer_list<std::string_view> known) {
  nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      unknown[key] = value;
    }
  }
  return unknown.empty() ? std::string() : KeepValue(unknown);
}

// Call it after the known members are written: they then come first, and a kept member of the same
// name does not overwrite them.
void AppendUnknownMembers(nlohmann::ordered_json& out, std::string_view unknown) {
  if (unknown.empty()) {
    return;
  }
  nlohmann::ordered_json kept = KeptValue(unknown);
  for (auto& [key, value] : kept.items()) {
    if (!out.contains(key)) {
      out[key] = std::move(value);
    }
  }
}

std::string KeepValue(const nlohmann::ordered_json& value) { return value.dump(); }

// Throws on malformed text, so pass only what KeepValue produced.
nlohmann::ordered_json KeptValue(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace kestal::identity::store_json
