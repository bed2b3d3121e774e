// RFC 3339 round trips, the zero time, and saturating differences.
#include "support/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestal::support {
namespace {

// Checks time parsing and formatting through text, then ordering and differences on parsed values.
// Table cases parse once and format twice, with the written offset and in UTC, so a wrong offset
// sign shows up in the UTC column. Values before 1970 and in year 1 exercise the rounding of
// negative seconds.
TEST(Rfc3339, RoundTripsKeepTheOffsetAndTrimFractions) {
  struct Case {
    std::string in;
    std::string nano;  // written back
    std::string utc;   // whole seconds in UTC
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-14T06:00:00Z", "2026-12-14T06:00:00Z", "2026-12-14T06:00:00Z"},
      {"2026-12-14T06:00:00.500000000Z", "2026-12-14T06:00:00.5Z", "2026-12-14T06:00:00Z"},
      {"2026-12-14T06:00:00.123456789+01:30", "2026-12-14T06:00:00.123456789+01:30",
       "2026-12-14T04:30:00Z"},
      {"2026-01-01T00:30:00-02:00", "2026-01-01T00:30:00-02:00", "2026-01-01T02:30:00Z"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().what();
    EXPECT_EQ(FormatTime(*t), c.nano);
    EXPECT_EQ(FormatTimeUtc(*t), c.utc);
  }
  // The zero time is reached both by parsing and by default construction, and the two must agree.
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(FormatTime(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseTime("2026-01-01T00:00:00Z")->IsZero());
}

TEST(Rfc3339, RejectsMalformedText) {
  // The entries stop at different checks: "2026-01-01" lacks the time digits, the one with a space
  // fails on the 'T', ".Z" has no fractional digits, "+0100" lacks the colon form, and "Zjunk"
  // leaves text behind.
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00Zjunk", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad).has_value());
  }
}

TEST(Time, OrderingAndDifferences) {
  const Time a = *ParseTime("2026-01-01T00:00:00Z");
  const Time b = *ParseTime("2026-01-01T01:00:00.5+01:00");  // same instant + 0.5 s
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  // Both times share unix_seconds, so the result comes from nanos alone: 500000000 - 0.
  EXPECT_EQ(NanosBetween(a, b), 500'000'000);
  EXPECT_EQ(NanosBetween(b, a), -500'000'000);
  const Time far = *ParseTime("9999-12-31T23:59:59Z");
  // Nearly 8000 years is far past the 64-bit nanosecond range, so both directions must saturate
  // instead of wrapping.
  EXPECT_EQ(NanosBetween(a, far), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(NanosBetween(far, Time{}), std::numeric_limits<int64_t>::min());

  // The 250 ms part must land in nanos as 250000000, separate from the whole seconds.
  const auto tp =
      std::chrono::system_clock::from_time_t(1'780'000'000) + std::chrono::milliseconds(250);
  const Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.unix_seconds, 1'780'000'000);
  EXPECT_EQ(t.nanos, 250'000'000);
  // An exact -1000000000 ns must give second -1, not -2: rounding down applies to inexact
  // quotients alone.
  EXPECT_EQ(FormatTime(Time::FromTimePoint(std::chrono::system_clock::from_time_t(-1))),
            "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kestal::support
