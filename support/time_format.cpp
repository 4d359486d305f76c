/*
 * Converts instants to and from RFC 3339 and RFC 1123 text. Formatting splits an instant into
 * calendar fields at the given offset and writes them out. Parsing goes the other way: a Scanner,
 * or for the common UTC layout a reading by position, yields plain numbers, and Compose alone
 * checks their ranges and builds the instant. Year 1 lies outside what a 64-bit nanosecond count
 * can hold, so kZeroTime is handled apart in both directions, before any arithmetic on it. Parse
 * failures are returned as errors that quote the input.
 */
#include "support/time_format.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <optional>

namespace quillon {
namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Indexed from 0, so a calendar month needs 1 taken off when formatting and added when parsing.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday to match CivilTime::weekday, which indexes it directly.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The zero time as seconds since 1970 (0001-01-01T00:00:00Z).
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// An instant's calendar fields as seen at some offset; `nanos` is 0 to 999'999'999, also before
// 1970.
struct CivilTime {
  std::chrono::year_month_day date;
  unsigned weekday;  // 0 = Sunday
  std::int64_t hour, minute, second;
  std::int64_t nanos;
};

// Rounds down, not toward zero, at both steps, so the remainders are not negative before 1970. For
// -0.75 s at offset 0: whole is -1 s, nanos 250'000'000, the day is -1 and secs 86399, which gives
// 1969-12-31 23:59:59.25.
CivilTime ToCivil(SystemTime time, minutes offset) {
  // Whole seconds first, so that adding the offset cannot overflow near the ends of the range.
  const seconds whole = std::chrono::floor<seconds>(time.time_since_epoch());
  // Taken against `whole`, not `local`: offsets are whole minutes and leave the fraction as it is.
  const std::int64_t nanos = (time.time_since_epoch() - whole).count();
  const seconds local = whole + offset;
  const auto day = std::chrono::floor<days>(local);
  const std::int64_t secs = (local - day).count();
  const std::chrono::sys_days sys_day{day};
  return CivilTime{std::chrono::year_month_day{sys_day},
                   std::chrono::weekday{sys_day}.c_encoding(),
                   secs / 3600,
                   secs / 60 % 60,
                   secs % 60,
                   nanos};
}

// The sign is split off first because / and % on a negative count would give negative parts. -300
// without a colon gives "-0500"; zero gives "+0000".
std::string FormatOffset(minutes offset, bool with_colon) {
  const char sign = offset.count() < 0 ? '-' : '+';
  const std::int64_t magnitude = offset.count() < 0 ? -offset.count() : offset.count();
  return fmt::format("{}{:02}{}{:02}", sign, magnitude / 60, with_colon ? ":" : "", magnitude % 60);
}

// A small cursor over the text being parsed.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner. A read that fails leaves position_
  // where it was, which lets callers try one alternative after another. position_ does not pass
  // the end of the text; substr and the subtraction in Digits rely on that.
  explicit Scanner(std::string_view text) : text_(text) {}
  bool Done() const { return position_ == text_.size(); }
  std::optional<char> Peek() const {
    if (Done()) return std::nullopt;
    return text_[position_];
  }
  bool Literal(std::string_view expected) {
    // substr cuts off at the end of the text, so too little remaining text simply compares
    // unequal.
    if (text_.substr(position_, expected.size()) != expected) return false;
    position_ += expected.size();
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<std::int64_t> Digits(std::size_t count) {
    if (text_.size() - position_ < count) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    position_ += count;
    return value;
  }
  // One of `names`; returns its index.
  template <std::size_t N>
  std::optional<std::size_t> Name(const std::array<std::string_view, N>& names) {
    // The first match wins and is consumed by Literal, so no name in the table may be the
    // beginning of a later one.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return i;
    }
    return std::nullopt;
  }
  // Fraction digits after a point, as nanoseconds; extra digits are dropped.
  std::optional<std::int64_t> Fraction() {
    std::int64_t nanos = 0;
    std::size_t count = 0;
    while (!Done() && text_[position_] >= '0' && text_[position_] <= '9') {
      // Digits past the ninth are still consumed but not added, which keeps the value below one
      // second and stops the zone from being read in the middle of the fraction.
      if (count < 9) nanos = nanos * 10 + (text_[position_] - '0');
      ++count;
      ++position_;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up: "5" is one digit, so eight more factors of ten make 500'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

Error ParseError(std::string_view kind, std::string_view text, std::string_view reason) {
  return Error(fmt::format("parsing time \"{}\" as {}: {}", text, kind, reason));
}

// Combines parsed fields into an instant; `offset` is east of UTC.
Result<SystemTime> Compose(std::string_view kind, std::string_view text, std::int64_t year,
                           std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                           std::int64_t second, std::int64_t nanos, minutes offset) {
  // Hour, minute and second are checked only from above, since the parsers hand over values read
  // from digits, which are not negative.
  if (month < 1 || month > 12) return Fail(ParseError(kind, text, "month out of range"));
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches day 0 and days the month lacks, leap years included: 2024-02-29 passes, 2025-02-29
  // does not.
  if (!date.ok()) return Fail(ParseError(kind, text, "day out of range"));
  if (hour > 23) return Fail(ParseError(kind, text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(kind, text, "minute out of range"));
  // A leap second written as :60 is refused too.
  if (second > 59) return Fail(ParseError(kind, text, "second out of range"));

  // Local fields minus the offset give UTC. For 2026-01-28T12:31:55+02:00: 20481 * 86400 + 45115 -
  // 7200 = 1769596315.
  const std::int64_t day_number = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t utc_seconds =
      day_number * 86400 + hour * 3600 + minute * 60 + second - offset.count() * 60;
  // Must come before the multiplication, which would overflow for year 1. Comparing after the
  // offset is taken off lets 0001-01-01T01:00:00+01:00 match as well; a single extra nanosecond
  // does not match and ends in the range error.
  if (utc_seconds == kZeroTimeSeconds && nanos == 0) return kZeroTime;
  std::int64_t count = 0;
  // The builtins return true on overflow. 2300-01-01 is 10413792000 s, more than the roughly
  // 9223372036 s that fit as nanoseconds. The lowest count is refused as well, so parsed text does
  // not yield SystemTime::min() by arithmetic.
  if (__builtin_mul_overflow(utc_seconds, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count) || count == SystemTime::min().time_since_epoch().count()) {
    return Fail(ParseError(kind, text, "year outside the supported range 1678-2261"));
  }
  return SystemTime(nanoseconds(count));
}

// Reads a sign, two hour digits, the colon if asked for, and two minute digits, and leaves the
// scanner after them. "-05:30" gives -330 minutes.
Result<minutes> ParseNumericOffset(Scanner& in, bool with_colon, std::string_view kind,
                                   std::string_view text) {
  const std::optional<char> sign = in.Peek();
  // At the end of the text Peek is empty and differs from both signs, so a missing zone also fails
  // here and *sign is read only when there is one.
  if (sign != '+' && sign != '-') return Fail(ParseError(kind, text, "bad zone"));
  in.Literal(std::string_view(&*sign, 1));
  const auto hours = in.Digits(2);
  if (!hours || (with_colon && !in.Literal(":"))) return Fail(ParseError(kind, text, "bad zone"));
  const auto mins = in.Digits(2);
  if (!mins) return Fail(ParseError(kind, text, "bad zone"));
  if (*hours > 23 || *mins > 59) return Fail(ParseError(kind, text, "time zone offset out of range"));
  const std::int64_t total = *hours * 60 + *mins;
  return minutes(*sign == '-' ? -total : total);
}

}  // namespace

// Appends to `out` without clearing it, so callers can build a longer text around the timestamp.
void AppendRFC3339Nano(std::string& out, SystemTime time, minutes offset) {
  // The offset is ignored here: shifting the zero time would make a text that no longer looks like
  // it.
  if (time == kZeroTime) {
    out.append("0001-01-01T00:00:00Z");
    return;
  }
  const CivilTime civil = ToCivil(time, offset);
  // Every SystemTime other than the zero time falls in a four-digit year (1677 to 2262, offset
  // included), so the text has fixed places. Written by hand: this runs once per delivered event.
  char text[40];
  // The longest text is 35 characters: 19 for date and time, 10 for the point and nine digits, 6
  // for the offset.
  char* at = text;
  // Fills the field from its last digit to its first, which gives leading zeros, then moves `at`
  // past it. Digits beyond the width would be lost, so the value has to fit.
  const auto put = [&at](std::int64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += digits;
  };
  put(static_cast<int>(civil.date.year()), 4);
  *at++ = '-';
  put(static_cast<unsigned>(civil.date.month()), 2);
  *at++ = '-';
  put(static_cast<unsigned>(civil.date.day()), 2);
  *at++ = 'T';
  put(civil.hour, 2);
  *at++ = ':';
  put(civil.minute, 2);
  *at++ = ':';
  put(civil.second, 2);
  if (civil.nanos != 0) {
    *at++ = '.';
    // All nine digits are written, then trailing zeros taken back: 120'000 becomes "000120000" and
    // then "00012". As nanos is not 0, the loop meets another digit before it reaches the point.
    put(civil.nanos, 9);
    while (at[-1] == '0') --at;
  }
  if (offset.count() == 0) {
    *at++ = 'Z';
  } else {
    const std::int64_t magnitude = offset.count() < 0 ? -offset.count() : offset.count();
    *at++ = offset.count() < 0 ? '-' : '+';
    put(magnitude / 60, 2);
    *at++ = ':';
    put(magnitude % 60, 2);
  }
  out.append(text, at);
}

std::string FormatRFC3339Nano(SystemTime time, minutes offset) {
  std::string out;
  AppendRFC3339Nano(out, time, offset);
  return out;
}

std::string FormatRFC3339NanoLocal(SystemTime time) {
  // Returns before a local offset is looked up for an instant that is only a marker.
  if (time == kZeroTime) return FormatRFC3339Nano(time);
  // The offset is asked for at `time` itself, not for now, so summer and winter instants each get
  // their own.
  return FormatRFC3339Nano(time, LocalOffsetAt(time));
}

namespace {

// The value of the decimal digits at [begin, begin + count) of `text`, or -1 for any other byte.
constexpr std::int64_t DigitsAt(std::string_view text, std::size_t begin, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = begin; i < begin + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The layout nearly every timestamp has, "2021-06-04T08:41:47.9821281Z" (UTC, up to nine fraction
// digits), read by position; nothing for any other text, which the general reading then takes.
std::optional<Result<SystemTime>> ParseUsualRFC3339(std::string_view kind, std::string_view text) {
  // The size is tested first because the positions after it are read unchecked; 20 is the length
  // without a fraction.
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::int64_t year = DigitsAt(text, 0, 4), month = DigitsAt(text, 5, 2), day = DigitsAt(text, 8, 2);
  const std::int64_t hour = DigitsAt(text, 11, 2), minute = DigitsAt(text, 14, 2),
                     second = DigitsAt(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  std::int64_t nanos = 0;
  if (text.size() > 20) {
    // "2026-01-28T10:31:55.5Z" has 22 characters, so one digit. A point with no digits gives 0 and
    // is left to the general reading, which reports it.
    const std::size_t fraction_digits = text.size() - 21;  // between the point and the Z
    if (text[19] != '.' || fraction_digits == 0 || fraction_digits > 9) return std::nullopt;
    nanos = DigitsAt(text, 20, fraction_digits);
    if (nanos < 0) return std::nullopt;
    for (std::size_t i = fraction_digits; i < 9; ++i) nanos *= 10;
  }
  // From here the layout is settled, so a range error such as month 13 is the final answer and not
  // a reason to try the general reading.
  return Compose(kind, text, year, month, day, hour, minute, second, nanos, minutes(0));
}

}  // namespace

Result<SystemTime> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kKind = "RFC 3339";
  // An empty optional means another layout; a filled one may hold an instant or an error, and
  // either is returned.
  if (auto usual = ParseUsualRFC3339(kKind, text)) return *std::move(usual);
  Scanner in(text);
  const auto year = in.Digits(4);
  if (!year || !in.Literal("-")) return Fail(ParseError(kKind, text, "bad year"));
  const auto month = in.Digits(2);
  if (!month || !in.Literal("-")) return Fail(ParseError(kKind, text, "bad month"));
  const auto day = in.Digits(2);
  // A wrong separator is reported under the field before it: a blank in place of the T gives "bad
  // day".
  if (!day || !in.Literal("T")) return Fail(ParseError(kKind, text, "bad day"));
  const auto hour = in.Digits(2);
  if (!hour || !in.Literal(":")) return Fail(ParseError(kKind, text, "bad hour"));
  const auto minute = in.Digits(2);
  if (!minute || !in.Literal(":")) return Fail(ParseError(kKind, text, "bad minute"));
  const auto second = in.Digits(2);
  if (!second) return Fail(ParseError(kKind, text, "bad second"));
  std::int64_t nanos = 0;
  if (in.Literal(".")) {
    const auto fraction = in.Fraction();
    if (!fraction) return Fail(ParseError(kKind, text, "bad fraction"));
    nanos = *fraction;
  }
  minutes offset(0);
  // Anything but Z has to be a numeric offset, so text that stops after the seconds fails as "bad
  // zone".
  if (!in.Literal("Z")) {
    auto parsed = ParseNumericOffset(in, true, kKind, text);
    if (!parsed) return Fail(parsed.error());
    offset = *parsed;
  }
  // Refuses leftovers such as "Zjunk" or a trailing blank, which the reads above do not look at.
  if (!in.Done()) return Fail(ParseError(kKind, text, "extra text after the zone"));
  return Compose(kKind, text, *year, *month, *day, *hour, *minute, *second, nanos, offset);
}

std::string FormatRFC1123Z(SystemTime time, minutes offset) {
  if (time == kZeroTime) return "Mon, 01 Jan 0001 00:00:00 +0000";
  const CivilTime civil = ToCivil(time, offset);
  // The fraction is left out, so parsing the text gives the instant rounded down to a second. The
  // weekday belongs to the shifted date: Wednesday 10:31:55 UTC at +14:00 is written as Thursday
  // 00:31:55.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kWeekdayNames[civil.weekday],
                     static_cast<unsigned>(civil.date.day()),
                     kMonthNames[static_cast<unsigned>(civil.date.month()) - 1],
                     static_cast<int>(civil.date.year()), civil.hour, civil.minute, civil.second,
                     FormatOffset(offset, false));
}

Result<SystemTime> ParseRFC1123Z(std::string_view text) {
  constexpr std::string_view kKind = "RFC 1123";
  Scanner in(text);
  // The weekday must be one of the short names, but its index is not kept: the instant comes from
  // the date alone.
  if (!in.Name(kWeekdayNames) || !in.Literal(", ")) return Fail(ParseError(kKind, text, "bad weekday"));
  const auto day = in.Digits(2);
  if (!day || !in.Literal(" ")) return Fail(ParseError(kKind, text, "bad day"));
  const auto month = in.Name(kMonthNames);
  if (!month || !in.Literal(" ")) return Fail(ParseError(kKind, text, "bad month"));
  const auto year = in.Digits(4);
  if (!year || !in.Literal(" ")) return Fail(ParseError(kKind, text, "bad year"));
  const auto hour = in.Digits(2);
  if (!hour || !in.Literal(":")) return Fail(ParseError(kKind, text, "bad hour"));
  const auto minute = in.Digits(2);
  if (!minute || !in.Literal(":")) return Fail(ParseError(kKind, text, "bad minute"));
  const auto second = in.Digits(2);
  if (!second || !in.Literal(" ")) return Fail(ParseError(kKind, text, "bad second"));
  auto offset = ParseNumericOffset(in, false, kKind, text);
  if (!offset) return Fail(offset.error());
  if (!in.Done()) return Fail(ParseError(kKind, text, "extra text after the zone"));
  // Name returns an index from 0, so "Jan" becomes month 1 here.
  return Compose(kKind, text, *year, static_cast<std::int64_t>(*month) + 1, *day, *hour, *minute, *second, 0,
                 *offset);
}

}  // namespace quillon
