/*
 * Checks the RFC 3339 and RFC 1123 text forms of instants by formatting table rows and reading the
 * text back, and by giving the parsers text they must accept or refuse. The round trips hold both
 * directions to the same literal, so a change to one side alone shows up. Instants are built from
 * epoch seconds, except kZeroTime, whose text does not follow the offset. The local-form test is
 * the one that changes process state: it sets TZ and puts it back at the end.
 */
#include "support/time_format.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

// The nanoseconds are added to the seconds, so for instants before 1970 they still count forward:
// At(-1, 250'000'000) is 0.75 s before the epoch.
SystemTime At(std::int64_t seconds, std::int64_t nanos = 0) {
  return SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// 20481 whole days after 1970-01-01 plus 37915 seconds, which is 10 * 3600 + 31 * 60 + 55.
constexpr std::int64_t k20260128T103155Z = 1769596315;

// One row of a round trip: `time` written at `offset` (minutes east of UTC) must give `text`, and
// `text` must parse back to `time`.
struct FormatCase {
  SystemTime time;
  minutes offset;
  std::string text;
};

TEST(TimeFormatTest, FormatsRfc3339WithTrimmedFraction) {
  const FormatCase cases[] = {
      {At(k20260128T103155Z), 0min, "2026-01-28T10:31:55Z"},
      {At(k20260128T103155Z, 500'000'000), 0min, "2026-01-28T10:31:55.5Z"},
      {At(k20260128T103155Z, 123'456'789), 0min, "2026-01-28T10:31:55.123456789Z"},
      {At(k20260128T103155Z, 1), 0min, "2026-01-28T10:31:55.000000001Z"},
      {At(k20260128T103155Z, 120'000), 0min, "2026-01-28T10:31:55.00012Z"},
      {At(k20260128T103155Z), 60min, "2026-01-28T11:31:55+01:00"},
      {At(k20260128T103155Z), 330min, "2026-01-28T16:01:55+05:30"},
      {At(k20260128T103155Z), -11 * 60min, "2026-01-27T23:31:55-11:00"},  // previous day
      {At(1709251199), 0min, "2024-02-29T23:59:59Z"},
      {At(1709251199), 1min, "2024-03-01T00:00:59+00:01"},
      {At(-1, 250'000'000), 0min, "1969-12-31T23:59:59.25Z"},  // before 1970 the fraction stays positive
      {At(0), 0min, "1970-01-01T00:00:00Z"},
      {kZeroTime, 0min, "0001-01-01T00:00:00Z"},
      {kZeroTime, 120min, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.time, c.offset), c.text);
    auto parsed = ParseRFC3339(c.text);
    // An ASSERT, because the next line reads the value, which a failed parse does not have.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(TimeFormatTest, ParsesRfc3339Variants) {
  const std::pair<std::string, SystemTime> cases[] = {
      {"2026-01-28T10:31:55.1234567891Z", At(k20260128T103155Z, 123'456'789)},  // extra digits dropped
      {"2026-01-28T10:31:55.100Z", At(k20260128T103155Z, 100'000'000)},
      {"2026-01-28T12:31:55+02:00", At(k20260128T103155Z)},
      {"2026-01-28T10:31:55-00:00", At(k20260128T103155Z)},
      {"1678-01-01T00:00:00Z", At(-9214560000)},
      {"0001-01-01T01:00:00+01:00", kZeroTime},  // the zero instant written at another offset
  };
  // The first row has ten fraction digits, one more than the reading by position takes, so it also
  // covers the general reading, as do the rows with a numeric zone.
  for (const auto& [text, want] : cases) {
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, want) << text;
  }
}

TEST(TimeFormatTest, RejectsMalformedRfc3339) {
  const std::string cases[] = {
      "",
      "2026-01-28",
      "2026-01-28T10:31:55",   // no zone
      "2026-01-28 10:31:55Z",  // blank instead of T
      "2026-1-28T10:31:55Z",
      "2026-13-28T10:31:55Z",
      "2026-02-30T10:31:55Z",
      "2025-02-29T10:31:55Z",
      "2026-01-28T24:00:00Z",
      "2026-01-28T10:60:00Z",
      "2026-01-28T10:31:60Z",
      "2026-01-28T10:31:55.Z",
      "2026-01-28T10:31:55+0100",
      "2026-01-28T10:31:55+24:00",
      "2026-01-28T10:31:55+01:60",
      "2026-01-28T10:31:55Zjunk",
      "2026-01-28T10:31:55.5Z ",
      "1500-01-01T00:00:00Z",  // outside what SystemTime holds
      "2300-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001Z",
  };
  for (const auto& text : cases) {
    auto parsed = ParseRFC3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // The message must quote the whole input, which holds whichever step refused it; the reason
    // after it is left open.
    EXPECT_NE(parsed.error().Text().find("parsing time \"" + text + "\""), std::string::npos)
        << parsed.error().Text();
  }
}

TEST(TimeFormatTest, LocalFormUsesTheMachineOffset) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows runtime takes no zone names in TZ";
#else
  // Without the zone's data file the C library cannot apply Berlin's rules, so the expected
  // offsets would not come out.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no time zone database";
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the string getenv returned. An unset TZ and an
  // empty one both give "" here; the pointer, compared with null at the end, tells them apart.
  const std::string saved_value = saved != nullptr ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // EXPECT rather than ASSERT from here on: a failed ASSERT would leave the function before TZ is
  // restored and later tests would run in Berlin time.
  EXPECT_EQ(FormatRFC3339NanoLocal(At(k20260128T103155Z, 5'000'000)), "2026-01-28T11:31:55.005+01:00");
  // Summer time: 2026-07-01T10:00:00Z.
  EXPECT_EQ(FormatRFC3339NanoLocal(At(1782900000)), "2026-07-01T12:00:00+02:00");
  // Still written in UTC although the zone is Berlin.
  EXPECT_EQ(FormatRFC3339NanoLocal(kZeroTime), "0001-01-01T00:00:00Z");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(At(k20260128T103155Z)), "2026-01-28T10:31:55Z");
  if (saved != nullptr) {
    setenv("TZ", saved_value.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library rereads TZ here, so the restored value takes effect for what runs next.
  tzset();
#endif
}

TEST(TimeFormatTest, Rfc1123WithNumericZoneBothWays) {
  const FormatCase cases[] = {
      {At(k20260128T103155Z), 0min, "Wed, 28 Jan 2026 10:31:55 +0000"},
      {At(k20260128T103155Z), -5 * 60min, "Wed, 28 Jan 2026 05:31:55 -0500"},
      {At(k20260128T103155Z), 14 * 60min, "Thu, 29 Jan 2026 00:31:55 +1400"},
      {At(1709251199), 0min, "Thu, 29 Feb 2024 23:59:59 +0000"},
      {kZeroTime, 0min, "Mon, 01 Jan 0001 00:00:00 +0000"},
  };
  // This form has no fraction, so the rows use whole seconds; otherwise the instant read back
  // would differ.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC1123Z(c.time, c.offset), c.text);
    auto parsed = ParseRFC1123Z(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(TimeFormatTest, RejectsMalformedRfc1123) {
  const std::string cases[] = {
      "",
      "Wed, 28 Jan 2026 10:31:55",
      "Wed, 28 Jan 2026 10:31:55 GMT",
      "Wed, 28 Jan 2026 10:31:55 +00:00",
      "Wednesday, 28 Jan 2026 10:31:55 +0000",
      "Wed, 8 Jan 2026 10:31:55 +0000",
      "Wed, 28 January 2026 10:31:55 +0000",
      "Wed, 31 Feb 2026 10:31:55 +0000",
      "Wed, 28 Jan 2026 10:31:55 +0000 ",
      "2026-01-28T10:31:55Z",
  };
  // "Wednesday" fails since "Wed" matches and ", " does not follow; "+00:00" fails since this
  // form's offset has no colon; 31 Feb has the right shape and fails on the calendar check.
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseRFC1123Z(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quillon
