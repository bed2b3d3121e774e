// Decimal parsing, comparison and formatting.
#include "support/decimal.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; a text that does not
  // parse is reported and goes on as 0.
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(Decimal, ParsesPlainNotationOnly) {
  struct Case {
    const char* text;
    bool ok;
    int sign;
    int fraction_digits;
  };
  // The last column counts the digits after the point as written, so 000123.4500 has 4 and -0.000
  // keeps 3 although its sign is 0. In rejected rows both numbers are unused.
  const Case cases[] = {
      {"0.25", true, 1, 2},   {"12.00", true, 1, 2},       {"-3", true, -1, 0},
      {"+7.5", true, 1, 1},   {".5", true, 1, 1},          {"5.", true, 1, 0},
      {"-0.000", true, 0, 3}, {"000123.4500", true, 1, 4}, {"", false, 0, 0},
      {".", false, 0, 0},     {"-", false, 0, 0},          {"1e3", false, 0, 0},
      {"1.2.3", false, 0, 0}, {" 1", false, 0, 0},         {"1 ", false, 0, 0},
      {"abc", false, 0, 0},   {"NaN", false, 0, 0},        {"--1", false, 0, 0},
      {"0x10", false, 0, 0},  {"1,5", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = Decimal::Parse(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d->Sign(), c.sign);
      EXPECT_EQ(d->FractionDigits(), c.fraction_digits);
    } else {
      EXPECT_EQ(d.error().what(), "invalid decimal " + std::string(c.text));
    }
  }
}

TEST(Decimal, ComparesByValue) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // -1, 0, 1
  };
  // "9" against "10" and "100" against "99.999999" would come out wrong in plain text order. The
  // 30-digit pair differs only in its last digit, which a double could not tell apart.
  const Case cases[] = {
      {"1.5", "1.50", 0},
      {"0", "-0.00", 0},
      {"0.0001", "0.00005", 1},
      {"25.000001", "25.00", 1},
      {"9", "10", -1},
      {"-9", "-10", 1},
      {"-0.1", "0", -1},
      {"0.1", "0.10", 0},
      {"100", "99.999999", 1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = D(c.a) <=> D(c.b);
    const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want);
    // Swapping the operands must flip the result, and == must agree with the ordering.
    const auto reverse = D(c.b) <=> D(c.a);
    EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.want);
    EXPECT_EQ(D(c.a) == D(c.b), c.want == 0);
  }
}

TEST(Decimal, FormatsFixedAndShortest) {
  struct Case {
    const char* text;
    int digits;
    const char* fixed;
    const char* shortest;
  };
  // 0.0000005 is exactly half of the sixth place and goes up, while 0.00000049 is just under and
  // gives zero. 007.250 at 1 digit drops "50" from "7250", and that 5 turns 72 into 73. Shortest
  // does not round, so it ignores the digits column.
  const Case cases[] = {
      {"0.1", 6, "0.100000", "0.1"},
      {"25.00", 6, "25.000000", "25"},
      {"0", 6, "0.000000", "0"},
      {"-0.0", 2, "0.00", "0"},
      {".5", 0, "1", "0.5"},
      {"0.0000005", 6, "0.000001", "0.0000005"},
      {"0.00000049", 6, "0.000000", "0.00000049"},
      {"0.00000005", 6, "0.000000", "0.00000005"},
      {"9.9999995", 6, "10.000000", "9.9999995"},
      {"-1.2345675", 6, "-1.234568", "-1.2345675"},
      {"-0.0000001", 6, "0.000000", "-0.0000001"},
      {"1200", 2, "1200.00", "1200"},
      {"007.250", 1, "7.3", "7.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).Fixed(c.digits), c.fixed);
    EXPECT_EQ(D(c.text).Shortest(), c.shortest);
  }
}

TEST(Decimal, WholeNumbers) {
  struct Case {
    const char* text;
    bool integer;
    std::optional<int64_t> value;
  };
  // Being whole and fitting are separate: 9223372036854775808 is an integer but one past
  // INT64_MAX, so its value is empty, while the same digits with a minus are INT64_MIN and fit.
  const Case cases[] = {
      {"7", true, 7},
      {"7.0", true, 7},
      {"7.5", false, std::nullopt},
      {"0.10", false, std::nullopt},
      {"-0.00", true, 0},
      {"-12.000", true, -12},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", true, std::nullopt},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775809", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).IsInteger(), c.integer);
    EXPECT_EQ(D(c.text).ToInt64(), c.value);
  }
  // INT64_MIN has no positive int64 counterpart, so this exercises the unsigned negation in
  // FromInt.
  EXPECT_EQ(Decimal::FromInt(INT64_MIN).Shortest(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromInt(30), D("30.00"));
  EXPECT_EQ(Decimal::FromInt(0).Sign(), 0);
}

}  // namespace
}  // namespace kestal::support
