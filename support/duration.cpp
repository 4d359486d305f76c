/*
 * Converts between nanosecond counts and text such as "1h30m0.5s". Parsing walks a run of number
 * and unit terms, scales each to nanoseconds and adds them up as unsigned magnitudes, applying the
 * sign last. Formatting also works on a magnitude, splitting it into hours, minutes and seconds,
 * or choosing one smaller unit below a second.
 */
#include "support/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace quillon {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// One more than the largest positive count, since the signed range reaches one further below zero.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative duration

// Compares the whole unit, so "ms" is not taken for "m". The two non-ASCII micro spellings are
// different code points that look alike.
std::optional<std::uint64_t> UnitValue(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},
      {"\u03bcs", kMicrosecond},
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) return value;
  }
  return std::nullopt;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

Error Invalid(std::string_view original) {
  return Error(fmt::format("time: invalid duration \"{}\"", original));
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A single zero needs no unit, with or without a sign; "00" still does.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail(Invalid(original));

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(IsDigit(text.front()) || text.front() == '.')) return Fail(Invalid(original));

    // Integer part.
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits])) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
      // Checked before multiplying so that the step cannot wrap; the check after it catches a last
      // digit that goes past the limit.
      if (whole > (kLimit - 1) / 10) return Fail(Invalid(original));
      whole = whole * 10 + digit;
      if (whole > kLimit) return Fail(Invalid(original));
      ++digits;
    }
    const bool had_whole = digits > 0;
    text.remove_prefix(digits);

    // Fraction: keep as many digits as fit; the rest cannot change the result by a nanosecond.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      std::size_t fraction_digits = 0;
      bool overflowed = false;
      while (fraction_digits < text.size() && IsDigit(text[fraction_digits])) {
        if (!overflowed) {
          // Leaves room for one more digit of up to 9. Later digits are still consumed, so that
          // the unit is found after them, but change neither fraction nor scale.
          if (fraction > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            overflowed = true;
          } else {
            fraction = fraction * 10 + static_cast<std::uint64_t>(text[fraction_digits] - '0');
            scale *= 10;
          }
        }
        ++fraction_digits;
      }
      had_fraction = fraction_digits > 0;
      text.remove_prefix(fraction_digits);
    }
    // ".5s" and "1.s" pass, ".s" does not.
    if (!had_whole && !had_fraction) return Fail(Invalid(original));

    // Unit: everything up to the next number.
    std::size_t unit_length = 0;
    // A sign does not end the unit, so "1h-5m" fails with the unknown unit "h-".
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length]))
      ++unit_length;
    const std::string_view unit_text = text.substr(0, unit_length);
    if (unit_text.empty()) return Fail(Error(fmt::format("time: missing unit in duration \"{}\"", original)));
    const std::optional<std::uint64_t> unit = UnitValue(unit_text);
    if (!unit) {
      return Fail(Error(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_text, original)));
    }
    text.remove_prefix(unit_length);

    if (whole > kLimit / *unit) return Fail(Invalid(original));
    std::uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For 1.5h, fraction is 5 and scale 10, which adds 5 times 3.6e12 / 10, or 1.8e12, to the
      // 3.6e12 of the whole hour. As integers, fraction times unit could exceed 64 bits. The cast
      // drops any part of a nanosecond.
      value +=
          static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (value > kLimit) return Fail(Invalid(original));
    }
    total += value;
    if (total > kLimit) return Fail(Invalid(original));
  }
  // Unsigned negation also covers the extreme: a total of 2^63 stays 2^63 and converts to the
  // smallest signed count.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(Invalid(original));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Appends `value / 10^precision` with the fraction's trailing zeros (and a bare point) dropped.
std::string FormatScaled(std::uint64_t value, int precision) {
  // Digits come off from the right, and zeros are skipped only until the first nonzero one: 1050
  // with precision 3 gives "1.05".
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
    value /= 10;
  }
  std::string out = std::to_string(value);
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Converting to unsigned before negating avoids overflow for the smallest count, which has no
  // positive counterpart.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (magnitude == 0) return "0s";
  if (magnitude < kMicrosecond) return out + std::to_string(magnitude) + "ns";
  if (magnitude < kMillisecond) return out + FormatScaled(magnitude, 3) + "\u00b5s";
  if (magnitude < kSecond) return out + FormatScaled(magnitude, 6) + "ms";

  const std::uint64_t hours = magnitude / kHour;
  const std::uint64_t minutes = magnitude / kMinute % 60;
  const std::string seconds = FormatScaled(magnitude % kMinute, 9) + "s";
  // Zero fields after the first are kept: one hour gives "1h0m0s", and 5400.5 seconds give
  // "1h30m0.5s".
  if (hours > 0) return out + fmt::format("{}h{}m{}", hours, minutes, seconds);
  if (minutes > 0) return out + fmt::format("{}m{}", minutes, seconds);
  return out + seconds;
}

}  // namespace quillon
