// RFC 3339 timestamps as the wire and our state files write them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

using SysTime = std::chrono::system_clock::time_point;

/// "2026-12-14T07:03:04.5+01:00": the local offset ("Z" when it is zero), and the
/// fraction of a second with trailing zeros dropped, left out when it is zero.
std::string FormatRfc3339Nano(SysTime t);
/// The same in UTC ("Z").
std::string FormatRfc3339NanoUtc(SysTime t);

/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
Expected<SysTime> ParseRfc3339(std::string_view text);

}  // namespace kestal::support
