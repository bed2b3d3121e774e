// RFC 3339 round trips, the fraction and offset forms, and rejected texts.
#include "support/rfc3339.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-05-28T20:26:40Z
const SysTime kBase = std::chrono::system_clock::from_time_t(1'780'000'000);

// The third case has zeros on both sides of its digits: the leading ones carry the place value and
// stay, the trailing one goes.
TEST(Rfc3339, FormatsUtc) {
  EXPECT_EQ(FormatRfc3339NanoUtc(kBase), "2026-05-28T20:26:40Z");
  EXPECT_EQ(FormatRfc3339NanoUtc(kBase + nanoseconds(500'000'000)), "2026-05-28T20:26:40.5Z");
  EXPECT_EQ(FormatRfc3339NanoUtc(kBase + nanoseconds(1'230)), "2026-05-28T20:26:40.00000123Z");
}

// The text depends on the machine's time zone, so the test checks only that parsing it gives back
// the same instant, with and without a fraction.
TEST(Rfc3339, LocalFormatRoundTrips) {
  for (const SysTime t : {kBase, kBase + nanoseconds(123'456'789)}) {
    const std::string text = FormatRfc3339Nano(t);
    SCOPED_TRACE(text);
    ASSERT_TRUE(ParseRfc3339(text).has_value());
    EXPECT_EQ(*ParseRfc3339(text), t);
  }
}

// Positive offsets are subtracted and negative ones added, so 22:26:40+02:00 and 15:56:40-04:30
// name the same second. Year 1 pins to the clock's minimum instead of failing.
TEST(Rfc3339, Parses) {
  const std::pair<std::string, SysTime> cases[] = {
      {"2026-05-28T20:26:40Z", kBase},
      {"2026-05-28T22:26:40.25+02:00", kBase + nanoseconds(250'000'000)},
      {"2026-05-28T15:56:40-04:30", kBase},
      {"0001-01-01T00:00:00Z", SysTime::min()},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseRfc3339(text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, want);
  }
  // Each text breaks one part of the form, such as a dot without digits, an offset without its
  // colon, or characters after the zone.
  for (const char* text :
       {"", "2026-05-28", "2026-05-28 20:26:40Z", "2026-13-01T00:00:00Z", "2026-05-28T20:26:40",
        "2026-05-28T20:26:40.Z", "2026-05-28T20:26:40+0200", "0001-01-01T00:00:00Zjunk"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text).has_value());
  }
}

}  // namespace
}  // namespace kestal::support
