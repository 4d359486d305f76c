// The largest values the configuration's durations and periods are used with. A larger value is no
// error (the file stays as the operator wrote it): where a subsystem takes the value, it uses the
// maximum instead and logs one WARN line naming the key. Without these bounds a huge value overflows
// the nanosecond arithmetic of timers and clocks: a period that wraps to a negative one makes a timer
// loop spin a core instead of sleeping.
//
//   "timeCheck"                  1 hour      the ticking period of the postponing mode
//   "flushInterval"              1 day       the flush period of the flush mode
//   "maxTime"                    1 day       how long a folded entry is held
//   "shutdownTimeout"            1 hour      the wait for the tasks at the shutdown command
//   "globalFetchTime", a rule's "fetchTime"
//                                8760 hours  (365 days) the look-back
//   "minSleepStartupInSeconds", "maxSleepStartupInSeconds"
//                                1 hour      the random pause before a reader starts
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quillon::logging {
class Log;
}

namespace quillon::config {

inline constexpr std::chrono::milliseconds kMaxTimeCheck = std::chrono::hours(1);
inline constexpr std::chrono::seconds kMaxFlushInterval = std::chrono::hours(24);
inline constexpr std::chrono::minutes kMaxMaxTime = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kMaxShutdownTimeout = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kMaxFetchTime = std::chrono::hours(8760);
inline constexpr std::chrono::seconds kMaxStartupPause = std::chrono::hours(1);

// `value` (a count of `unit`, as the configuration holds it: "ms", "s" or "min") when it is at most
// `max`; otherwise `max`, after a WARN line on `log`:
//   "timeCheck" 9223372036854 ms is beyond its maximum of 3600000 ms: using 3600000 ms
std::int64_t BoundedCount(std::string_view key, std::int64_t value, std::int64_t max, std::string_view unit,
                          logging::Log& log, std::string_view transaction_id);

// The same for a duration text's value; the line gives durations as the configuration writes them:
//   "shutdownTimeout" 100000h0m0s is beyond its maximum of 1h0m0s: using 1h0m0s
std::chrono::nanoseconds BoundedDuration(std::string_view key, std::chrono::nanoseconds value,
                                         std::chrono::nanoseconds max, logging::Log& log,
                                         std::string_view transaction_id);

}  // namespace quillon::config
