// Duration texts of the configuration: a sequence of decimal numbers, each with an optional fraction
// and a unit ("15m", "1h30m", "1.5s", "-3s", "300ms", "2h45m30.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon {

// Parses a duration text. Units: "ns", "us" (also "µs"), "ms", "s", "m", "h"; an optional leading sign;
// "0" alone needs no unit. Failures read like `time: invalid duration "abc"`,
// `time: missing unit in duration "10"` or `time: unknown unit "d" in duration "3d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Prints a duration in hours, minutes and seconds ("1h0m0s", "15m0s", "1.5s"); durations under one
// second use the largest fitting smaller unit ("500ms", "1.5µs", "12ns"); zero prints as "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quillon
