/*
 * Turns the reader's filter settings into the XML text of an event log query. Build asks one
 * helper per setting for an XPath condition, joins the conditions with "and" inside a Select
 * element, and puts excluded event IDs into a Suppress element. The helpers return text that is
 * already escaped for XML, so Build inserts it unchanged and escapes just the channel name. A
 * helper reports an unset filter as an empty optional, which is distinct from an error. Build
 * gathers the errors of all settings before it gives up, so one call reports them together.
 */
#include "eventlog/query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "support/error_list.h"

namespace quillon::eventlog {
namespace {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t begin = text.find_first_not_of(kSpace);
  // Text of blanks alone ends here, so the search from the end below is sure to find a character.
  // For " 42 " begin is 1 and the last position is 2, giving a length of 2.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Yields at least one part and keeps empty ones: "1,,2" gives "1", "" and "2". Both callers reject
// an empty part, so a stray or trailing comma makes the setting invalid. The parts are views into
// the caller's text and must not outlive it.
std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// A number of an event ID expression; nothing when it is beyond the largest integer a query can
// hold (the event log refuses such a query as invalid, so the rule is refused here instead).
std::optional<std::uint64_t> ParseDecimal(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check demands that the whole text was used, since from_chars stops quietly at the
  // first non-digit; a value too large for 64 bits shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

// One condition for a list of alternatives: a single one as it is, several joined by " or " in
// parentheses.
std::string Alternatives(const std::vector<std::string>& conditions) {
  // The list must not be empty, or the result would be "()". The parentheses matter because Build
  // joins conditions with "and", which binds tighter than "or" in XPath.
  if (conditions.size() == 1) return conditions.front();
  return fmt::format("({})", fmt::join(conditions, " or "));
}

// Characters that would end an XML attribute value or start markup, and the blanks that a reader
// of an attribute value turns into spaces (so a channel name reaches the event log as it is).
std::string EscapeXML(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\t':
        escaped += "&#9;";
        break;
      case '\n':
        escaped += "&#10;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      // An apostrophe passes through unchanged: the Path attribute is delimited by double quotes,
      // and ProviderCondition picks a delimiter that the name does not contain.
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A fixed start time takes precedence over the relative age. Without one, a zero or negative age
// means no time condition.
std::optional<std::string> AgeCondition(std::chrono::nanoseconds ignore_older,
                                        std::optional<SystemTime> created_since) {
  if (created_since) {
    // Whole milliseconds, rounded down so that no event of the first millisecond is left out.
    const auto since = std::chrono::floor<std::chrono::milliseconds>(*created_since);
    const auto day = std::chrono::floor<std::chrono::days>(since);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{since - day};
    return fmt::format("TimeCreated[@SystemTime&gt;='{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z']",
                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                       time.seconds().count(), time.subseconds().count());
  }
  if (ignore_older <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // The timediff function of event log queries works in milliseconds, so an age of 72 hours
  // becomes 259200000.
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(ignore_older).count();
  return fmt::format("TimeCreated[timediff(@SystemTime) &lt;= {}]", milliseconds);
}

// The two halves stay apart because they end up in different elements of the query; an empty half
// means the expression had no rule of that kind.
struct EventIDConditions {
  std::optional<std::string> select;
  std::optional<std::string> suppress;
};

// For "4624, 4700-4800, -4735" the select half accepts ID 4624 or the range 4700 to 4800, and the
// suppress half is "EventID=4735". With exclusions alone the select half stays empty. The first
// bad component fails the whole expression.
Result<EventIDConditions> EventIDCondition(std::string_view expression) {
  static const RE2 kInclusion(R"(^\d+$)");
  static const RE2 kExclusion(R"(^-(\d+)$)");
  static const RE2 kRange(R"(^(\d+)\s*-\s*(\d+)$)");

  EventIDConditions result;
  if (expression.empty()) return result;
  std::vector<std::string> inclusions, exclusions;
  for (std::string_view raw : SplitComma(expression)) {
    std::string_view component = TrimSpace(raw);
    std::string digits, lower_text, upper_text;
    // The optional is tested for presence, not value, so ID 0 is accepted. A number that is too
    // large fails here, matches neither other pattern and ends in the last branch as an invalid
    // component.
    if (RE2::FullMatch(component, kInclusion) && ParseDecimal(component)) {
      inclusions.push_back(fmt::format("EventID={}", component));
    } else if (RE2::FullMatch(component, kExclusion, &digits) && ParseDecimal(digits)) {
      exclusions.push_back(fmt::format("EventID={}", digits));
    } else if (RE2::FullMatch(component, kRange, &lower_text, &upper_text)) {
      auto lower = ParseDecimal(lower_text);
      auto upper = ParseDecimal(upper_text);
      // The lower bound must be strictly smaller, so "10-10" and "20-10" are both refused.
      if (!lower || !upper || *lower >= *upper) {
        return Fail(fmt::format("event ID range '{}' is invalid", component));
      }
      inclusions.push_back(fmt::format("(EventID &gt;= {} and EventID &lt;= {})", *lower, *upper));
    } else {
      return Fail(fmt::format("invalid event ID query component ('{}')", component));
    }
  }
  if (!inclusions.empty()) result.select = Alternatives(inclusions);
  if (!exclusions.empty()) result.suppress = Alternatives(exclusions);
  return result;
}

// Each listed name adds the numbers of its row: "warn,info" gives "(Level = 3 or Level = 0 or
// Level = 4)". Repeated levels just repeat a condition, which does not change what matches.
Result<std::optional<std::string>> LevelCondition(std::string_view levels) {
  if (levels.empty()) return std::nullopt;
  struct Row {
    std::initializer_list<std::string_view> names;
    std::initializer_list<int> numbers;
  };
  static const Row kRows[] = {
      {{"0"}, {0}},
      {{"1", "crit", "critical"}, {1}},
      {{"2", "err", "error"}, {2}},
      {{"3", "warn", "warning"}, {3}},
      {{"4", "info", "information"}, {0, 4}},
      {{"5", "verbose"}, {5}},
  };
  auto equal_ignoring_case = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };

  std::vector<std::string> conditions;
  for (std::string_view raw : SplitComma(levels)) {
    std::string_view component = TrimSpace(raw);
    const Row* match = nullptr;
    for (const Row& row : kRows) {
      for (std::string_view name : row.names) {
        if (equal_ignoring_case(component, name)) match = &row;
      }
    }
    // The message quotes the whole setting, not just the component that failed.
    if (match == nullptr) return Fail(fmt::format("invalid level ('{}') for query", levels));
    for (int number : match->numbers) conditions.push_back(fmt::format("Level = {}", number));
  }
  return fmt::format("({})", fmt::join(conditions, " or "));
}

Result<std::optional<std::string>> ProviderCondition(const std::vector<std::string>& providers) {
  if (providers.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& provider : providers) {
    // The name becomes an XPath string literal inside XML text: it must neither end the literal nor
    // start markup, so it is quoted with the quote it does not contain and its markup characters escaped.
    bool has_apostrophe = provider.find('\'') != std::string::npos;
    bool has_quote = provider.find('"') != std::string::npos;
    // XPath 1.0 has no escape inside a string literal, so a name with both kinds of quote cannot
    // be written as one. A name such as O'Brien is put in double quotes.
    if (has_apostrophe && has_quote)
      return Fail(fmt::format("invalid provider name ('{}') for query", provider));
    char delimiter = has_apostrophe ? '"' : '\'';
    names.push_back(fmt::format("@Name={}{}{}", delimiter, EscapeXML(provider), delimiter));
  }
  return fmt::format("Provider[{}]", fmt::join(names, " or "));
}

}  // namespace

Result<std::string> Build(const Query& query) {
  ErrorList errors;
  std::vector<std::string> select;
  std::optional<std::string> suppress;

  if (query.Log.empty()) errors.Add(Error("empty log name"));
  if (auto age = AgeCondition(query.IgnoreOlder, query.CreatedSince)) select.push_back(*std::move(age));
  if (auto ids = EventIDCondition(query.EventID)) {
    if (ids->select) select.push_back(*std::move(ids->select));
    suppress = std::move(ids->suppress);
  } else {
    errors.Add(std::move(ids.error()));
  }
  // The outer result tells failure from success; the inner optional is empty when no level was
  // set, and then nothing is added.
  if (auto level = LevelCondition(query.Level)) {
    if (*level) select.push_back(**std::move(level));
  } else {
    errors.Add(std::move(level.error()));
  }
  if (auto provider = ProviderCondition(query.Provider)) {
    if (*provider) select.push_back(**std::move(provider));
  } else {
    errors.Add(std::move(provider.error()));
  }
  // No query text is built once any setting has failed.
  if (auto status = errors.ToStatus(); !status) return Fail(std::move(status.error()));

  std::string path = EscapeXML(query.Log);
  std::string text = "<QueryList>\n  <Query Id=\"0\">\n";
  // With no condition the filter must be a bare "*", as an empty System[] is not valid XPath.
  // Event ID "4624" with level "info" gives *[System[EventID=4624 and (Level = 0 or Level = 4)]].
  if (select.empty()) {
    text += fmt::format("    <Select Path=\"{}\">*</Select>\n", path);
  } else {
    text += fmt::format("    <Select Path=\"{}\">*[System[{}]]</Select>\n", path, fmt::join(select, " and "));
  }
  // Suppress removes events that Select picked, so an excluded ID is left out even when it lies
  // inside an included range.
  if (suppress)
    text += fmt::format("    <Suppress Path=\"{}\">*[System[({})]]</Suppress>\n", path, *suppress);
  text += "  </Query>\n</QueryList>";
  return text;
}

}  // namespace quillon::eventlog
