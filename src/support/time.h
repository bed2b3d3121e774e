// Timestamps of the per-user stores: RFC 3339 with the zone offset kept, and a zero
// value ("0001-01-01T00:00:00Z") meaning "not set". Unlike SysTime (rfc3339.h), Time
// reaches year 1 and remembers the written offset, so a store round-trips byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

/// An instant with the UTC offset it was written with. Seconds are 64-bit so that
/// the zero time (year 1) is representable, which system_clock's nanoseconds are not.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  [[nodiscard]] bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  /// Instant comparisons; the offset does not matter.
  [[nodiscard]] bool Before(const Time& other) const;
  [[nodiscard]] bool After(const Time& other) const { return other.Before(*this); }

  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  /// Same instant written the same way (offset included).
  bool operator==(const Time&) const = default;
};

/// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)".
Expected<Time> ParseTime(std::string_view text);

/// The form with trimmed fractional seconds and the original offset ("Z" for zero),
/// e.g. "2026-01-02T03:04:05.5+01:00".
std::string FormatTime(const Time& t);

/// Whole seconds in UTC, e.g. "2026-01-02T02:04:05Z".
std::string FormatTimeUtc(const Time& t);

/// `to - from` in nanoseconds, saturated to the 64-bit range like a Go duration.
int64_t NanosBetween(const Time& from, const Time& to);

}  // namespace kestal::support
