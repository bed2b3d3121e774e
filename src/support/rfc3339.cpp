// RFC 3339 formatting and parsing on std::chrono's civil calendar.
#include "support/rfc3339.h"

#include <cstdio>
#include <ctime>

#include "support/strings.h"

namespace kestal::support {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Adds the offset to the instant and splits the sum as if it were UTC, which yields the local
// calendar fields. The offset is in seconds, positive east of Greenwich.
std::string Format(SysTime t, long offset_seconds) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not a cast toward zero, keeps the fraction non-negative before 1970: half a second
  // before the epoch becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<seconds>(ns);
  const long long frac = (ns - secs).count();
  const auto local = std::chrono::sys_seconds(secs) + seconds(offset_seconds);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1230 ns is "000001230", then "00000123" once
    // the trailing zero is cut. Since frac is not zero, a digit to stop at exists.
    std::snprintf(buf, sizeof buf, "%09lld", frac);
    std::string digits = buf;
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  if (offset_seconds == 0) {
    return out + "Z";
  }
  // The sign is printed separately, so the division works on a positive number: -16200 s is 270
  // minutes, "-04:30". Seconds within the offset are dropped.
  const long abs_min = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', abs_min / 60,
                abs_min % 60);
  return out + buf;
}

// Reads exactly n decimal digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  // Checks the length itself, so callers may pass a text that is too short. On a non-digit,
  // `value` is left holding the digits read so far.
  if (pos + n > s.size()) {
    return false;
  }
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRfc3339Nano(SysTime t) {
  // The zone offset is looked up for this instant, so daylight saving follows `t` rather than the
  // current date.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Format(t, tm.tm_gmtoff);
}

std::string FormatRfc3339NanoUtc(SysTime t) { return Format(t, 0); }

Expected<SysTime> ParseRfc3339(std::string_view text) {
  const auto bad = [&] { return Fail("parsing time " + Quote(text) + ": not RFC 3339"); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test has to come before the direct indexing. Twenty is the 19 characters up to the
  // seconds plus at least one for the zone, which also makes text[19] readable below.
  if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() knows month lengths and leap years, so 30 February fails here. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return bad();
  }
  size_t pos = 19;
  long long frac_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 ns. After
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    long long scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return bad();
    }
  }
  long offset = 0;
  const std::string_view zone = text.substr(pos);
  // The rest must be exactly "Z" or six characters, which also rejects anything trailing after the
  // zone.
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers hours and minutes together: "-04:30" is -16200 s. Subtracting it below moves
    // 15:56:40 forward to 20:26:40 UTC.
    offset = (oh * 60L + om) * 60L * (zone[0] == '-' ? -1 : 1);
  }
  const auto local =
      std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s);
  // Years outside the clock's range (Go's zero time is year 1) pin to its ends.
  const auto utc = local - seconds(offset);
  // The range is compared in whole seconds because year 1 does not fit a 64-bit count of
  // nanoseconds. The second taken off each end leaves room for the fraction.
  const auto lo = std::chrono::floor<seconds>(SysTime::min().time_since_epoch()) + seconds(1);
  const auto hi = std::chrono::floor<seconds>(SysTime::max().time_since_epoch()) - seconds(1);
  if (utc.time_since_epoch() < lo) {
    return SysTime::min();
  }
  if (utc.time_since_epoch() > hi) {
    return SysTime::max();
  }
  return SysTime(duration_cast<SysTime::duration>(utc.time_since_epoch() + nanoseconds(frac_ns)));
}

}  // namespace kestal::support
