// Number comparison, hashing and message text for JSON values, shared by the compiler and
// the evaluator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestal::jsonschema::detail {

// Messages quote instance strings; a hostile multi-megabyte value must not be echoed whole.
inline constexpr size_t kMaxQuoted = 80;
inline constexpr size_t kMaxListed = 10;

/// An integer, or a float without a fractional part.
bool IsInteger(const nlohmann::json& v);
/// <0, 0, >0 as a is less than, equal to or greater than b.
int CompareNumbers(const nlohmann::json& a, const nlohmann::json& b);
bool IsMultipleOf(const nlohmann::json& v, const nlohmann::json& m);
/// Hash consistent with json equality, where 1 and 1.0 are equal.
size_t HashJson(const nlohmann::json& v);

/// At most kMaxQuoted bytes of a string, cut on a UTF-8 boundary.
std::string Truncated(std::string_view s);
/// A value as compact JSON, truncated.
std::string Show(const nlohmann::json& v);
/// The JSON Schema type name of a value ("integer" for integral numbers).
std::string TypeName(const nlohmann::json& v);
/// Up to kMaxListed names, each in single quotes, then "and N more".
std::string QuotedList(const std::vector<std::string>& names);
size_t CodePoints(std::string_view s);

}  // namespace kestal::jsonschema::detail
