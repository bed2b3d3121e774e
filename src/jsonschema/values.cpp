// Number comparison, hashing and message text for JSON values.
#include "jsonschema/values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

namespace kestal::jsonschema::detail {

using nlohmann::json;

namespace {

// Works out number order, divisibility, hashes and short message text for JSON values. Integers
// are split into a sign and a uint64 magnitude, so comparing or dividing two of them needs no
// rounding; a pair with a float in it goes through floating point instead. HashJson walks nested
// values by calling itself. Show and QuotedList both pass their text through Truncated, which
// bounds what a message can quote. The functions share no state and can be called in any order.
bool IsNegative(const json& v) { return !v.is_number_unsigned() && v.get<int64_t>() < 0; }

// The magnitude of an integer value; exact over the whole int64 and uint64 range.
uint64_t Magnitude(const json& v) {
  if (IsNegative(v)) {
    // Negating after the cast to unsigned wraps instead of overflowing: INT64_MIN gives 2^63,
    // which int64 cannot hold.
    return 0 - static_cast<uint64_t>(v.get<int64_t>());
  }
  return v.get<uint64_t>();
}

}  // namespace

bool IsInteger(const json& v) {
  if (v.is_number_integer()) {
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

int CompareNumbers(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_neg = IsNegative(a);
    if (a_neg != IsNegative(b)) {
      return a_neg ? -1 : 1;
    }
    const uint64_t x = Magnitude(a);
    const uint64_t y = Magnitude(b);
    const int c = x < y ? -1 : (x > y ? 1 : 0);
    // With equal signs the larger magnitude is the smaller negative: for -5 and -3, c is 1 and the
    // result is -1.
    return a_neg ? -c : c;
  }
  const long double x = a.get<long double>();
  const long double y = b.get<long double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool IsMultipleOf(const json& v, const json& m) {
  if (v.is_number_integer() && m.is_number_integer()) {
    const uint64_t d = Magnitude(m);
    // The zero test must come first, because % by zero is undefined. Signs do not matter: -6 is a
    // multiple of 3.
    return d != 0 && Magnitude(v) % d == 0;
  }
  const double q = v.get<double>() / m.get<double>();
  if (!std::isfinite(q)) {
    return false;
  }
  // Decimal fractions divide inexactly: 0.3 / 0.1 gives 2.9999999999999996, which misses 3 by far
  // less than the tolerance and so passes.
  return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

size_t HashJson(const json& v) {
  constexpr size_t kMix = 0x9e3779b97f4a7c15ULL;
  switch (v.type()) {
    case json::value_t::null:
      return 0x51;
    case json::value_t::boolean:
      return v.get<bool>() ? 0x77 : 0x78;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // 0.0 and -0.0 are equal, so both take one fixed hash. Integers were converted to double
      // above so that 1 and 1.0 hash alike.
      return d == 0 ? 0x30 : std::hash<double>{}(d);
    }
    case json::value_t::string:
      return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case json::value_t::array: {
      size_t h = 0xa1;
      for (const json& item : v) {
        // Multiplying after each XOR makes the order count, so [1,2] and [2,1] normally differ.
        h = (h ^ HashJson(item)) * kMix;
      }
      return h;
    }
    case json::value_t::object: {
      size_t h = 0x0b;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // json keeps its keys sorted, so equal objects are walked in the same order however they
        // were built.
        h = (h ^ std::hash<std::string>{}(it.key())) * kMix;
        h = (h ^ HashJson(it.value())) * kMix;
      }
      return h;
    }
    default:
      return 0;
  }
}

std::string Truncated(std::string_view s) {
  if (s.size() <= kMaxQuoted) {
    return std::string(s);
  }
  size_t cut = kMaxQuoted;
  // s[cut] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's first byte: a three-byte character at offsets 79 to 81 leaves 79 bytes, with
  // the dots added on top.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(s.substr(0, cut)) + "...";
}

std::string Show(const json& v) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return Truncated(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string TypeName(const json& v) {
  // Goes by how the number is stored: 1.0 is "number" here although IsInteger accepts it.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    default:
      return "number";
  }
}

std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  // Twelve names give ten quoted ones and " and 2 more"; an empty list gives an empty string.
  for (size_t i = 0; i < names.size() && i < kMaxListed; ++i) {
    out += (i > 0 ? ", '" : "'") + Truncated(names[i]) + "'";
  }
  if (names.size() > kMaxListed) {
    out += " and " + std::to_string(names.size() - kMaxListed) + " more";
  }
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts the bytes that start a character, so a two-byte "é" adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

}  // namespace kestal::jsonschema::detail
