/*
 * Checks ParseDuration and FormatDuration with tables of text and value, up to both ends of the
 * 64-bit nanosecond range. Parsing accepts more spellings than formatting produces, so the
 * formatting test also parses each printed text again, while the parsing test does not format.
 */
#include "support/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Read in both directions: the parsing test goes from text to want, the formatting test from want
// to text.
struct ParseCase {
  std::string text;
  nanoseconds want;
};

TEST(DurationTest, ParsesUnitSuffixedTexts) {
  // The negative end lies one nanosecond further out than the positive one, so both limits are
  // listed. Microseconds are accepted as "us", with the micro sign (U+00B5) and with the Greek mu
  // (U+03BC). Long runs of decimals must not overflow: 0.1 followed by zeros is still 6 minutes.
  const ParseCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"15m", 15min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-3s", -3s},
      {"+3s", 3s},
      {"300ms", 300ms},
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {"72h", 72h},
      {"1h1h", 2h},  // repeated units add up
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"13\u03bcs", 13us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.100000000000000000000h", 6min},
      {"1.9999ms", 1999900ns},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, RejectsBadTextsWithClearMessages) {
  struct BadCase {
    std::string text;
    std::string error;
  };
  // A unit runs on to the next digit or point, which is why "1h-3m" complains about "h-". Too
  // large a value counts as invalid: 3000000h is about 1.08e19 ns, above the limit of about
  // 9.22e18.
  const BadCase cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-3m", "time: unknown unit \"h-\" in duration \"1h-3m\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.text;
  }
}

TEST(DurationTest, FormatsHoursMinutesSeconds) {
  // Below a second one unit with decimals is used, so 1100us prints as 1.1ms. From a second on the
  // smaller units stay even when zero, as in 1h0m0s, but leading zero units are left out.
  const ParseCase cases[] = {
      {"0s", 0ns},
      {"1ns", 1ns},
      {"999ns", 999ns},
      {"1\u00b5s", 1us},
      {"1.5\u00b5s", 1500ns},
      {"1.1ms", 1100us},
      {"500ms", 500ms},
      {"1s", 1s},
      {"1.5s", 1500ms},
      {"15m0s", 15min},
      {"1h0m0s", 1h},
      {"1h30m0s", 90min},
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {"1m0.000000001s", 1min + 1ns},
      {"-3s", -3s},
      {"-1.5ms", -1500us},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.want), c.text);
    // Every printed form reads back to the same duration.
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Ticks are compared as integers, so a difference of one nanosecond fails and prints as a
    // plain number.
    EXPECT_EQ(parsed->count(), c.want.count()) << c.text;
  }
}

}  // namespace
}  // namespace quillon
