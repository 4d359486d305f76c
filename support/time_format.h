// Text forms of points in time: RFC 3339 with nanoseconds (status file, event records) and RFC 1123
// with a numeric zone (build time stamps, HTTP).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/error.h"

namespace quillon {

// The "no time known" value. It prints as "0001-01-01T00:00:00Z" and that text parses back to it.
// SystemTime counts nanoseconds in 64 bits and so only reaches the years 1678 to 2261; the zero time
// is the one instant outside that range that is represented (by the smallest SystemTime).
inline constexpr SystemTime kZeroTime = SystemTime::min();

// "2026-01-28T10:31:55.123456789+01:00": the time shown at `offset` east of UTC, with up to nine
// fraction digits (trailing zeros and a bare point dropped) and "Z" for a zero offset. The zero time
// prints as "0001-01-01T00:00:00Z" whatever the offset.
std::string FormatRFC3339Nano(SystemTime time, std::chrono::minutes offset = std::chrono::minutes(0));
// The same, appended to `out`.
void AppendRFC3339Nano(std::string& out, SystemTime time,
                       std::chrono::minutes offset = std::chrono::minutes(0));

// The same, at the machine's local offset for that instant.
std::string FormatRFC3339NanoLocal(SystemTime time);

// The machine's local offset east of UTC at `time` (daylight saving included).
std::chrono::minutes LocalOffsetAt(SystemTime time);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The fraction may have any number of digits;
// digits beyond nanoseconds are dropped. Fails for malformed texts, out-of-range fields and instants
// that SystemTime cannot hold (except the zero time above).
Result<SystemTime> ParseRFC3339(std::string_view text);

// "Wed, 28 Jan 2026 10:31:55 +0000": RFC 1123 with a numeric zone, whole seconds.
std::string FormatRFC1123Z(SystemTime time, std::chrono::minutes offset = std::chrono::minutes(0));

// Parses the form above. The weekday must be a valid name; it is not checked against the date.
Result<SystemTime> ParseRFC1123Z(std::string_view text);

}  // namespace quillon
