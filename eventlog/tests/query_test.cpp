#include "eventlog/query.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/standin/event_query.h"
#include "support/error_list.h"
#include "support/time_format.h"

namespace quillon::eventlog {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps line ends as stored, so the golden comparison is byte for byte. A file that
// cannot be opened gives an empty string, which shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Select line's content between "*[System[" and "]]", or "*" when it holds only the asterisk.
std::string SelectOf(const std::string& query) {
  // The first `">` behind `<Select` ends the Path attribute. Quotes inside a channel name are
  // escaped, so they cannot end the search early.
  auto start = query.find("\">", query.find("<Select")) + 2;
  auto end = query.find("</Select>");
  std::string select = query.substr(start, end - start);
  if (select == "*") return select;
  EXPECT_TRUE(select.starts_with("*[System[") && select.ends_with("]]")) << select;
  // The prefix has 9 characters and the closing brackets 2, hence 11. For
  // `*[System[EventID=4624]]`, 23 characters long, this takes 12 from position 9 and leaves
  // `EventID=4624`.
  return select.substr(9, select.size() - 11);
}

// Unlike SelectOf this keeps the `*[System[` wrapper, and an empty result means that the query has
// no Suppress line.
std::string SuppressOf(const std::string& query) {
  auto start = query.find("<Suppress");
  if (start == std::string::npos) return "";
  start = query.find("\">", start) + 2;
  return query.substr(start, query.find("</Suppress>") - start);
}

TEST(QueryTest, ApplicationExampleMatchesGoldenFile) {
  auto query = Build(Query{.Log = "Application",
                           .IgnoreOlder = 72h,
                           .EventID = "1, 1000-2000, -1003",
                           .Level = "error, Warning",
                           .Provider = {"Application Error"}});
  ASSERT_TRUE(query.has_value()) << query.error().Text();
  // QUILLON_SOURCE_DIR must be a string literal, since it is joined to the path at compile time.
  // The built text ends right after its last tag, so a newline at the end of the golden file would
  // fail this.
  EXPECT_EQ(*query, ReadFile(QUILLON_SOURCE_DIR "/eventlog/tests/testdata/application_query.xml"));
}

TEST(QueryTest, NoConditionsSelectsEverythingWithoutSuppressLine) {
  auto query = Build(Query{.Log = "System"});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query,
            "<QueryList>\n"
            "  <Query Id=\"0\">\n"
            "    <Select Path=\"System\">*</Select>\n"
            "  </Query>\n"
            "</QueryList>");
}

TEST(QueryTest, EventIDExpressions) {
  struct Case {
    std::string expression;
    std::string select;
    std::string suppress;
  };
  // A single ID keeps its digits as typed (` 0042 ` gives 0042), while the ends of a range become
  // numbers (007-010 gives 7 and 10). Several parts are joined with `or` inside parentheses.
  // Exclusions go to the Suppress line, and with nothing but exclusions the Select line is a bare
  // asterisk. 9223372036854775807 is the largest signed 64-bit value and still passes.
  const Case cases[] = {
      {"4624", "EventID=4624", ""},
      {"4624,4625", "(EventID=4624 or EventID=4625)", ""},
      {" 0042 ", "EventID=0042", ""},
      {"5 - 9", "(EventID &gt;= 5 and EventID &lt;= 9)", ""},
      {"007-010", "(EventID &gt;= 7 and EventID &lt;= 10)", ""},
      {"9223372036854775807", "EventID=9223372036854775807", ""},
      {"-5, -6", "*", "*[System[((EventID=5 or EventID=6))]]"},
      {"-5", "*", "*[System[(EventID=5)]]"},
      {"3,-4,1-2,-6", "(EventID=3 or (EventID &gt;= 1 and EventID &lt;= 2))",
       "*[System[((EventID=4 or EventID=6))]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto query = Build(Query{.Log = "Security", .EventID = c.expression});
    // An assertion ends the whole test, so the rows behind a failing one are not tried.
    ASSERT_TRUE(query.has_value()) << query.error().Text();
    EXPECT_EQ(SelectOf(*query), c.select);
    EXPECT_EQ(SuppressOf(*query), c.suppress);
  }
}

TEST(QueryTest, InvalidEventIDExpressions) {
  struct Case {
    std::string expression;
    std::string error;
  };
  // The lower end of a range must be strictly below the upper one, so 10-10 fails too. Only the
  // first bad part is reported: in `1, 20 - 10, x` the x goes unmentioned. Parts are quoted
  // without outer spaces but with inner ones. A number above the signed 64-bit maximum is an
  // error, worded after the kind of part it stands in.
  const Case cases[] = {
      {"10-10", "1 error: event ID range '10-10' is invalid"},
      {"20-10", "1 error: event ID range '20-10' is invalid"},
      {"1, 20 - 10, x", "1 error: event ID range '20 - 10' is invalid"},
      {"- 5", "1 error: invalid event ID query component ('- 5')"},
      {"1,,2", "1 error: invalid event ID query component ('')"},
      {"1,", "1 error: invalid event ID query component ('')"},
      {"+5", "1 error: invalid event ID query component ('+5')"},
      {"4624 or 1=1", "1 error: invalid event ID query component ('4624 or 1=1')"},
      {"1-99999999999999999999", "1 error: event ID range '1-99999999999999999999' is invalid"},
      {"1-9223372036854775808", "1 error: event ID range '1-9223372036854775808' is invalid"},
      {"9223372036854775808", "1 error: invalid event ID query component ('9223372036854775808')"},
      {"4624, -99999999999999999999", "1 error: invalid event ID query component ('-99999999999999999999')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto query = Build(Query{.Log = "Security", .EventID = c.expression});
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().Text(), c.error);
  }
}

TEST(QueryTest, Levels) {
  struct Case {
    std::string level;
    std::string select;
  };
  // Names match in any case and with spaces around them. Information, as a name or as 4, also
  // selects level 0, whereas 0 selects just itself. The clauses follow the order of the input and
  // repeats stay, as `1,critical` shows.
  const Case cases[] = {
      {"Error", "(Level = 2)"},
      {"information", "(Level = 0 or Level = 4)"},
      {"4", "(Level = 0 or Level = 4)"},
      {"0", "(Level = 0)"},
      {" CRIT , err,warn, Info ,VERBOSE",
       "(Level = 1 or Level = 2 or Level = 3 or Level = 0 or Level = 4 or Level = 5)"},
      {"1,critical", "(Level = 1 or Level = 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto query = Build(Query{.Log = "System", .Level = c.level});
    ASSERT_TRUE(query.has_value()) << query.error().Text();
    EXPECT_EQ(SelectOf(*query), c.select);
  }
  // The message quotes the whole level text, not just the item that failed. A trailing comma
  // counts as an empty and thus invalid item.
  for (std::string bad : {"error, fatal", "6", "error,", "informational"}) {
    auto query = Build(Query{.Log = "System", .Level = bad});
    ASSERT_FALSE(query.has_value()) << bad;
    EXPECT_EQ(query.error().Text(), "1 error: invalid level ('" + bad + "') for query");
  }
}

TEST(QueryTest, AgeLimitInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds age;
    std::string select;
  };
  // Fractions of a millisecond are cut off, not rounded: 1999900 ns is 1.9999 ms and gives 1, and
  // 999 us gives 0. An age of zero or below adds no condition at all, which differs from the limit
  // of 0 that 999 us leads to.
  const Case cases[] = {
      {1999900ns, "TimeCreated[timediff(@SystemTime) &lt;= 1]"},
      {999us, "TimeCreated[timediff(@SystemTime) &lt;= 0]"},
      {1h, "TimeCreated[timediff(@SystemTime) &lt;= 3600000]"},
      {0ns, "*"},
      {-5s, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    auto query = Build(Query{.Log = "System", .IgnoreOlder = c.age});
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(SelectOf(*query), c.select);
  }
}

TEST(QueryTest, AFixedStartInstantTakesThePlaceOfTheAge) {
  // The fourth decimal is cut, so .1239 becomes .123. Rounding up to .124 would leave out events
  // created between the two.
  const auto since = *ParseRFC3339("2026-01-28T10:31:55.1239Z");
  auto query = Build(Query{.Log = "System", .IgnoreOlder = 1h, .CreatedSince = since});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(SelectOf(*query), "TimeCreated[@SystemTime&gt;='2026-01-28T10:31:55.123Z']");
}

TEST(QueryTest, ProvidersAreQuotedSafely) {
  struct Case {
    std::vector<std::string> providers;
    std::string select;
  };
  // Single quotes enclose a name unless it holds one itself; then double quotes do. An empty name
  // still gets its own clause.
  const Case cases[] = {
      {{"Service Control Manager"}, "Provider[@Name='Service Control Manager']"},
      {{"A", ""}, "Provider[@Name='A' or @Name='']"},
      // A name must not be able to end its literal or the XML text around it.
      {{"O'Brien"}, "Provider[@Name=\"O'Brien\"]"},
      {{"x' or @Name!='"}, "Provider[@Name=\"x' or @Name!='\"]"},
      {{"A&B<C>"}, "Provider[@Name='A&amp;B&lt;C&gt;']"},
  };
  for (const Case& c : cases) {
    auto query = Build(Query{.Log = "Application", .Provider = c.providers});
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(SelectOf(*query), c.select);
  }
  // An XPath 1.0 literal has no escape for its own quote, so a name with both kinds cannot be
  // written and Build must refuse it.
  auto both_quotes = Build(Query{.Log = "Application", .Provider = {"a'b\"c"}});
  ASSERT_FALSE(both_quotes.has_value());
  EXPECT_EQ(both_quotes.error().Text(), "1 error: invalid provider name ('a'b\"c') for query");
}

// The event log evaluates the built query: it must select exactly the events the rule asks for.
TEST(QueryTest, TheEventLogSelectsExactlyWhatTheRuleAsks) {
  constexpr std::int64_t kNow = 1'800'000'000'000'000'000;
  constexpr std::int64_t kHour = 3'600'000'000'000;
  struct Event {
    const char* name;
    std::uint32_t id;
    std::uint32_t level;
    const char* provider;
    std::int64_t age_hours;
  };
  // The rows differ in what a condition could get wrong: d and e share an ID but have levels 4 and
  // 0, g has the provider of a in other case, and f is 100 hours old, beyond the 72 hours used
  // below.
  const Event events[] = {{"a", 1, 2, "Application Error", 1},
                          {"b", 1003, 2, "Application Error", 1},
                          {"c", 1500, 3, "O'Brien", 1},
                          {"d", 7, 4, "Other", 1},
                          {"e", 7, 0, "Other", 1},
                          {"f", 2000, 1, "A&B<C>", 100},
                          {"g", 999, 5, "application error", 1}};
  struct Case {
    const char* name;
    Query query;
    std::string selected;
  };
  // In the last row b falls to the exclusion of 1003, d and e to level and provider, f to its age
  // and level 1, and g, though 999 lies in the range, to level 5. That leaves a and c. In the
  // second row f shows that the upper end 2000 belongs to the range.
  const Case cases[] = {
      {"everything", {}, "a b c d e f g"},
      {"ids, a range and an exclusion", {.EventID = "1, 1000-2000, -1003"}, "a c f"},
      {"exclusions only", {.EventID = "-1003, -7"}, "a c f g"},
      {"information is levels 0 and 4", {.Level = "information"}, "d e"},
      {"error and warning", {.Level = "error, warning"}, "a b c"},
      {"critical and verbose", {.Level = "critical, verbose"}, "f g"},
      {"a provider, in any case", {.Provider = {"Application Error"}}, "a b g"},
      {"providers that need quoting", {.Provider = {"O'Brien", "A&B<C>"}}, "c f"},
      {"age", {.IgnoreOlder = std::chrono::hours(72)}, "a b c d e g"},
      {"all at once",
       {.IgnoreOlder = std::chrono::hours(72),
        .EventID = "1-2000, -1003",
        .Level = "error, warning",
        .Provider = {"Application Error", "O'Brien"}},
       "a c"},
  };
  // Taken by value because the log name is filled in below and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.query.Log = "Application";
    auto text = Build(c.query);
    ASSERT_TRUE(text) << text.error().Text();
    auto query = platform::standin::EventQuery::Parse("", *text);
    ASSERT_TRUE(query) << query.error().Text() << "\n" << *text;
    std::string selected;
    for (const Event& event : events) {
      platform::standin::EventFacts facts;
      facts.event_id = event.id;
      facts.level = event.level;
      facts.provider = event.provider;
      // Creation times are counted back from kNow, which Matches also gets as the present, so the
      // result does not depend on the real clock.
      facts.time_created_ns = kNow - event.age_hours * kHour;
      if (query->Matches(facts, kNow)) selected += std::string(selected.empty() ? "" : " ") + event.name;
    }
    EXPECT_EQ(selected, c.selected) << *text;
  }
}

TEST(QueryTest, ChannelNameCannotBreakOutOfItsAttribute) {
  auto query = Build(Query{.Log = "App\"><Select Path=\"Security"});
  ASSERT_TRUE(query.has_value());
  // The quotes and angle brackets must arrive escaped inside the one Path attribute; otherwise the
  // name would open a second Select on another channel.
  EXPECT_NE(query->find("Path=\"App&quot;&gt;&lt;Select Path=&quot;Security\""), std::string::npos) << *query;
}

TEST(QueryTest, ChannelNamesReachTheEventLogAsWritten) {
  // A reader of XML turns tabs and line breaks written as such in an attribute into spaces.
  for (const std::string channel : {"App\"><x", "Tab\there", "Line\nbreak", "Return\r\nhere", "a&b<c>'d"}) {
    auto query = Build(Query{.Log = channel});
    ASSERT_TRUE(query.has_value()) << channel;
    // A full round trip: the parser has to give back the very name that went in. Tabs and line
    // breaks survive that only if Build writes them as character references.
    auto parsed = platform::standin::EventQuery::Parse(channel, *query);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text() << "\n" << *query;
    EXPECT_EQ(parsed->Channel(), channel) << *query;
  }
}

TEST(QueryTest, AllErrorsAreReportedTogetherInOrder) {
  // Every field is checked even after an earlier one has failed, and the order is log name, event
  // ID, level.
  auto query = Build(Query{.Log = "", .EventID = "x", .Level = "bad"});
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(
      query.error().Text(),
      "3 errors: empty log name; invalid event ID query component ('x'); invalid level ('bad') for query");
  // The single errors also travel as a detail of the combined one, so a caller can walk them
  // without splitting the text.
  const auto* list = query.error().Find<ErrorListDetail>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errors.size(), 3u);

  // A Query whose Log was never set counts as having an empty log name.
  auto two = Build(Query{.Level = "bad"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text(), "2 errors: empty log name; invalid level ('bad') for query");
}

}  // namespace
}  // namespace quillon::eventlog
