// RFC 3339 parsing and formatting on a calendar that reaches back to year 1.
#include "support/time.h"

#include <cstdio>
#include <limits>

namespace kestal::support {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Converts between RFC 3339 text and a count of Unix seconds plus nanoseconds and a zone offset.
// Parsing checks the fixed-width fields by position, then walks the optional fraction and the
// zone, and subtracts the offset to get the UTC instant. Formatting adds the offset back and
// splits the seconds into a day and a time of day. Both directions rely on nanos being
// non-negative, also before 1970, which is why division here rounds down instead of toward zero.
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
  // one too high. For -1 / 86400 it gives 0, corrected to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

// Reads exactly n digits at pos; -1 when they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) {
    return -1;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return -1;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Takes seconds already shifted to the wanted zone. For -1 the day is -1 and rem is -1 + 86400 =
// 86399, giving 1969-12-31T23:59:59; a truncated day would leave a negative time of day.
std::string FormatCivil(int64_t local_seconds) {
  const int64_t day = FloorDiv(local_seconds, kSecondsPerDay);
  const int64_t rem = local_seconds - day * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

}  // namespace

bool Time::Before(const Time& other) const {
  return unix_seconds != other.unix_seconds ? unix_seconds < other.unix_seconds
                                            : nanos < other.nanos;
}

// The offset stays 0, so the result is in UTC. One nanosecond before the epoch becomes second -1
// with nanos 999999999.
Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.unix_seconds = FloorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1'000'000'000);
  return t;
}

Expected<Time> ParseTime(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail("parsing time " + std::string(s) + ": " + std::string(why));
  };
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  // The digit checks must come first: a valid second proves that the text has at least 19
  // characters, which makes the separator lookups in range.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("not in RFC 3339 format");
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  // Checks the day against the month and leap year, so 2026-02-30 fails here although both fields
  // are plain digits.
  if (!ymd.ok()) {
    return bad("day or month out of range");
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return bad("hour, minute or second out of range");
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Place value of the next digit: ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000.
    // After nine digits scale is 0, so further digits are accepted but add nothing.
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return bad("missing fractional digits");
    }
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = Digits(s, pos + 1, 2);
    const int om = Digits(s, pos + 4, 2);
    // om is non-negative only if the text reaches pos + 6, so the short-circuit keeps s[pos + 3]
    // in range. "+0100" is too short and fails on om.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != s.size()) {
    return bad("extra text after the time");
  }
  // These are the seconds as written on the local clock. With "+01:30" the offset is 5400, so
  // 06:00 local becomes 04:30 UTC once it is subtracted below.
  const int64_t local =
      static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  Time t;
  t.unix_seconds = local - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string FormatTime(const Time& t) {
  std::string out = FormatCivil(t.unix_seconds + t.offset_seconds);
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f = frac;
    // Stops before the dot, because a non-zero nanos leaves at least one non-zero digit. 500000000
    // turns ".500000000" into ".5".
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  // A parsed "+00:00" also has offset 0, so it is written back as "Z".
  if (t.offset_seconds == 0) {
    return out + "Z";
  }
  // The sign is printed separately so that neither field carries its own. For -5400 the absolute
  // value gives 1 hour and 90 % 60 = 30 minutes, hence "-01:30".
  const int32_t abs = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', abs / 3600,
                abs / 60 % 60);
  return out + zone;
}

// Drops the fraction, which rounds down to the earlier second because nanos counts forward from
// unix_seconds.
std::string FormatTimeUtc(const Time& t) { return FormatCivil(t.unix_seconds) + "Z"; }

int64_t NanosBetween(const Time& from, const Time& to) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t secs = to.unix_seconds - from.unix_seconds;  // both within years 1..9999
  int64_t ns = 0;
  // 64-bit nanoseconds cover roughly 292 years either way. Beyond that, the sign of secs picks the
  // limit; a difference small enough for secs to be 0 cannot overflow.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{to.nanos - from.nanos}, &ns)) {
    return secs < 0 ? kMin : kMax;
  }
  return ns;
}

}  // namespace kestal::support
