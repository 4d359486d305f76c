/*
 * Checks that BoundedCount and BoundedDuration cap values above their maximum and say so in the
 * log, while other values pass through silently. Each table row gives a value, its maximum, the
 * expected result and a piece of the warning. An empty warning means that the log must stay empty.
 */
#include "config/timing_bounds.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/tests/config_test_util.h"

namespace quillon::config {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

TEST(TimingBounds, CountsBeyondTheirMaximumAreCappedWithAWarning) {
  struct Case {
    std::string_view key;
    std::int64_t value;
    std::int64_t max;
    std::string_view unit;
    std::int64_t expected;
    std::string_view warning;  // empty: no line
  };
  // A value equal to its maximum (3600000 ms) is not capped and logs nothing, while one step above
  // it (1441 min, 3601 s) is. The largest 64-bit count must also come through the comparison and
  // the message intact.
  const Case cases[] = {
      {"timeCheck", 9223372036854, kMaxTimeCheck.count(), "ms", 3600000,
       "\"timeCheck\" 9223372036854 ms is beyond its maximum of 3600000 ms: using 3600000 ms"},
      {"timeCheck", 3600000, kMaxTimeCheck.count(), "ms", 3600000, ""},
      {"timeCheck", 1000, kMaxTimeCheck.count(), "ms", 1000, ""},
      {"flushInterval", 9223372036, kMaxFlushInterval.count(), "s", 86400,
       "\"flushInterval\" 9223372036 s is beyond its maximum of 86400 s: using 86400 s"},
      {"flushInterval", 0, kMaxFlushInterval.count(), "s", 0, ""},
      {"maxTime", std::numeric_limits<std::int64_t>::max(), kMaxMaxTime.count(), "min", 1440,
       "\"maxTime\" 9223372036854775807 min is beyond its maximum of 1440 min: using 1440 min"},
      {"maxTime", 1441, kMaxMaxTime.count(), "min", 1440, "using 1440 min"},
      {"minSleepStartupInSeconds", 3601, kMaxStartupPause.count(), "s", 3600, "using 3600 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
    // A new log for each case, so a warning from an earlier row cannot satisfy or spoil this one.
    CapturedLog log;
    EXPECT_EQ(BoundedCount(c.key, c.value, c.max, c.unit, log.Log(), "tid"), c.expected);
    if (c.warning.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find("WARN"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(c.warning), std::string::npos) << log.Text();
    }
  }
}

TEST(TimingBounds, DurationsBeyondTheirMaximumAreCappedWithAWarning) {
  struct Case {
    std::string_view key;
    std::chrono::nanoseconds value;
    std::chrono::nanoseconds max;
    std::chrono::nanoseconds expected;
    std::string_view warning;
  };
  // The message spells durations out in full, so 100000h appears as 100000h0m0s. There is no lower
  // bound: -5s comes back unchanged.
  const Case cases[] = {
      {"shutdownTimeout", 100000h, kMaxShutdownTimeout, 1h,
       "\"shutdownTimeout\" 100000h0m0s is beyond its maximum of 1h0m0s: using 1h0m0s"},
      {"shutdownTimeout", 30s, kMaxShutdownTimeout, 30s, ""},
      {"globalFetchTime", std::chrono::nanoseconds::max(), kMaxFetchTime, 8760h, "using 8760h0m0s"},
      {"fetchTime", 8760h, kMaxFetchTime, 8760h, ""},
      {"fetchTime", -5s, kMaxFetchTime, -5s, ""},  // what a negative value means is the reader's to say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CapturedLog log;
    EXPECT_EQ(BoundedDuration(c.key, c.value, c.max, log.Log(), "tid"), c.expected);
    if (c.warning.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.warning), std::string::npos) << log.Text();
    }
  }
}

}  // namespace
}  // namespace quillon::config
