// Arbitrary-precision decimal numbers for money: exact parsing, comparison and
// fixed-digit formatting, never through floating point.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

/// A decimal number as written: its sign, its digits and how many of them follow the
/// point (trailing zeros included, so "1.50" has two fractional digits).
class Decimal {
 public:
  /// "0" with no fractional digits.
  Decimal() = default;

  /// Plain decimal notation: an optional sign, digits, an optional point with digits;
  /// at least one digit in all (".5" and "5." are accepted). No exponents, no spaces.
  [[nodiscard]] static Expected<Decimal> Parse(std::string_view text);
  static Decimal FromInt(int64_t value);

  /// -1, 0 or 1; zero is never negative ("-0" is 0).
  [[nodiscard]] int Sign() const;
  /// Fractional digits as written.
  [[nodiscard]] int FractionDigits() const { return scale_; }
  /// True when the value is whole (5.00 is).
  [[nodiscard]] bool IsInteger() const;
  /// The value when it is whole and fits in 64 bits.
  [[nodiscard]] std::optional<int64_t> ToInt64() const;

  /// Exactly `digits` fractional digits, rounded half away from zero; no "-" for zero.
  [[nodiscard]] std::string Fixed(int digits) const;
  /// The shortest form: fractional trailing zeros and a bare point removed ("25.00" is "25").
  [[nodiscard]] std::string Shortest() const;

  /// Compares values: 1.5 == 1.50.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  bool negative_ = false;
  std::string digits_;  // integer coefficient without leading zeros; "" for zero
  int scale_ = 0;       // value = coefficient / 10^scale
};

}  // namespace kestal::support
