/*
 * Checks that EventQuery turns Windows event query text, either a full QueryList or a bare XPath,
 * into a filter that accepts and refuses the right events. The accepting tests parse a text, build
 * EventFacts by hand and ask Matches for a verdict at the fixed time kNow, so the results don't
 * depend on the machine's clock or event log. The refusing tests stop at Parse and look at the
 * error it returns. Most tests are tables of cases, with the name or query text printed on failure
 * to identify the row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/standin/event_query.h"
#include "platform/win_errors.h"
#include "support/time_format.h"

namespace quillon::platform::standin {
namespace {

// Nanoseconds since the Unix epoch, the same scale as time_created_ns, so ages can be subtracted
// from it directly.
constexpr std::int64_t kNow = 1'800'000'000'000'000'000;
constexpr std::int64_t kHourNs = 3'600'000'000'000;

// The query the reader builds for: Application, 72 hours, ids "1, 1000-2000, -1003", levels
// error and warning, provider "Application Error".
constexpr std::string_view kBuiltQuery =
    "<QueryList>\n"
    "  <Query Id=\"0\">\n"
    "    <Select Path=\"Application\">*[System[TimeCreated[timediff(@SystemTime) &lt;= 259200000] and "
    "(EventID=1 or (EventID &gt;= 1000 and EventID &lt;= 2000)) and (Level = 2 or Level = 3) and "
    "Provider[@Name='Application Error']]]</Select>\n"
    "    <Suppress Path=\"Application\">*[System[(EventID=1003)]]</Suppress>\n"
    "  </Query>\n"
    "</QueryList>";

// Takes an age rather than a time: age 0 means created at kNow, and a larger age means an older
// event. Fields not set here, such as record_id and keywords, keep their EventFacts defaults.
EventFacts Facts(std::uint32_t id, std::uint32_t level, std::string_view provider, std::int64_t age_ns) {
  EventFacts facts;
  facts.event_id = id;
  facts.level = level;
  facts.provider = provider;
  facts.time_created_ns = kNow - age_ns;
  return facts;
}

TEST(EventQueryTest, BuiltQuerySelectsExactlyTheMatchingEvents) {
  // The path is empty because the QueryList names its own channel; the Channel() check below
  // proves it was taken from the Select element.
  auto query = EventQuery::Parse("", kBuiltQuery);
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_EQ(query->Channel(), "Application");
  struct Case {
    const char* name;
    EventFacts facts;
    bool selected;
  };
  // Each refused row breaks a single condition of an otherwise matching event, so a failure points
  // at that condition. 1003 lies inside 1000-2000 and passes the Select, so only the Suppress can
  // remove it. The age limit is inclusive: 72 hours is 72 * 3600 * 1000 = 259200000 ms, exactly
  // the query's number, and the next row adds 1'000'000 ns, which is 1 ms, to exceed it.
  const Case cases[] = {
      {"id 1, error", Facts(1, 2, "Application Error", kHourNs), true},
      {"range start", Facts(1000, 3, "Application Error", kHourNs), true},
      {"range end", Facts(2000, 2, "Application Error", kHourNs), true},
      {"inside range", Facts(1500, 2, "Application Error", kHourNs), true},
      {"suppressed 1003", Facts(1003, 2, "Application Error", kHourNs), false},
      {"below range", Facts(999, 2, "Application Error", kHourNs), false},
      {"above range", Facts(2001, 2, "Application Error", kHourNs), false},
      {"id 2", Facts(2, 2, "Application Error", kHourNs), false},
      {"information level", Facts(1, 4, "Application Error", kHourNs), false},
      {"other provider", Facts(1, 2, "Other", kHourNs), false},
      {"provider in other case", Facts(1, 2, "application error", kHourNs), true},
      {"just inside age limit", Facts(1, 2, "Application Error", 72 * kHourNs), true},
      {"older than limit", Facts(1, 2, "Application Error", 72 * kHourNs + 1'000'000), false},
      // Created in 1678: further back than 64 bits of nanoseconds reach from now.
      {"centuries old",
       [] {
         EventFacts facts = Facts(1, 2, "Application Error", 0);
         // kNow minus this value is about 1.1e19, above the int64 maximum of about 9.2e18. A plain
         // subtraction would overflow, and a wrapped negative age would pass the "<=" test.
         facts.time_created_ns = std::numeric_limits<std::int64_t>::min();
         return facts;
       }(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query->Matches(c.facts, kNow), c.selected) << c.name;
  }
}

TEST(EventQueryTest, SimplerFormsAndOperators) {
  struct Case {
    const char* query;
    EventFacts facts;
    bool selected;
  };
  auto with_record = [](std::uint64_t record) {
    EventFacts facts;
    facts.record_id = record;
    return facts;
  };
  auto created = [](std::string_view time) {
    EventFacts facts;
    facts.time_created_ns = ParseRFC3339(time)->time_since_epoch().count();
    return facts;
  };
  // These are bare XPath texts, not XML, so "<" and ">" stand unescaped. In the precedence row,
  // Level 1 with id 1 matches as 1 or (2 and 9); grouping from the left would demand EventID=9 and
  // refuse it.
  const Case cases[] = {
      {"*", Facts(7, 4, "A", 0), true},
      {"Event/System[EventRecordID=42]", with_record(42), true},
      {"Event/System[EventRecordID=42]", with_record(43), false},
      {"*[System[EventID!=5]]", Facts(5, 4, "A", 0), false},
      {"*[System[EventID>5 and EventID<7]]", Facts(6, 4, "A", 0), true},
      {"*[System[Provider[@Name='A' or @Name='B']]]", Facts(1, 4, "B", 0), true},
      {"*[System[Provider[@Name=\"A\"]]]", Facts(1, 4, "B", 0), false},
      {"*[System[(Level = 0 or Level = 4) and EventID=1]]", Facts(1, 0, "A", 0), true},
      {"*[System[Level = 1 or Level = 2 and EventID=9]]", Facts(1, 1, "A", 0), true},  // and binds tighter
      // A fixed instant, whatever the moment of evaluation.
      {"*[System[TimeCreated[@SystemTime>='2026-01-28T10:00:00.000Z']]]", created("2026-01-28T10:00:00Z"), true},
      {"*[System[TimeCreated[@SystemTime>='2026-01-28T10:00:00.000Z']]]", created("2026-01-28T09:59:59.999Z"),
       false},
      {"*[System[TimeCreated[@SystemTime<'2026-01-28T10:00:00.000Z']]]", created("2026-01-28T09:59:59.999Z"), true},
      {"*[System[Keywords=0x80]]",
       [] {
         EventFacts f;
         f.keywords = 0x80;
         return f;
       }(),
       true},
  };
  for (const Case& c : cases) {
    // A bare XPath has no Path attribute, so the channel must come from the first argument.
    auto query = EventQuery::Parse("Application", c.query);
    // Must be an ASSERT, since the next line dereferences the query.
    ASSERT_TRUE(query) << c.query << ": " << query.error().Text();
    EXPECT_EQ(query->Matches(c.facts, kNow), c.selected) << c.query;
  }
}

// An event is selected if at least one Query accepts it, and a Suppress only cancels the Selects
// beside it. Event 8 at level 2 gets in through query 0, while at level 4 neither query takes it.
TEST(EventQueryTest, SuppressAppliesWithinItsQueryOnly) {
  auto query = EventQuery::Parse("", R"(<QueryList>
    <Query Id="0"><Select Path="System">*[System[Level=2]]</Select><Suppress Path="System">*[System[EventID=7]]</Suppress></Query>
    <Query Id="1"><Select Path="System">*[System[EventID=7]]</Select></Query>
  </QueryList>)");
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_TRUE(query->Matches(Facts(7, 2, "A", 0), kNow));  // suppressed in query 0, selected by query 1
  EXPECT_TRUE(query->Matches(Facts(8, 2, "A", 0), kNow));
  EXPECT_FALSE(query->Matches(Facts(8, 4, "A", 0), kNow));
}

TEST(EventQueryTest, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    std::string_view path;
    std::string_view query;
    std::uint32_t code;
  };
  // An unsupported construct such as EventData or band() is refused just like broken syntax,
  // rather than ignored, which would change what the query selects. Selects on two different
  // channels and a Query with no Select are refused too. The last row is valid XPath but has no
  // channel from either source, hence its different code.
  const Case cases[] = {
      {"", "<QueryList><Query><Select Path='Application'>*[EventData[Data='x']]</Select></Query></QueryList>",
       kErrorEvtInvalidQuery},
      {"", "<QueryList><Query><Select Path='Application'>*[System[EventID=]]</Select></Query></QueryList>",
       kErrorEvtInvalidQuery},
      {"", "<QueryList><Query><Select Path='Application'>*[System[EventID=1]</Select></Query></QueryList>",
       kErrorEvtInvalidQuery},
      {"",
       "<QueryList><Query><Select "
       "Path='Application'>*[System[band(Keywords,1)]]</Select></Query></QueryList>",
       kErrorEvtInvalidQuery},
      {"", "<QueryList><Query><Select Path='A'>*</Select><Select Path='B'>*</Select></Query></QueryList>",
       kErrorEvtInvalidQuery},
      {"", "<QueryList><Query><Suppress Path='A'>*</Suppress></Query></QueryList>", kErrorEvtInvalidQuery},
      {"", "<QueryList><Query><Select Path='A'>*</Select></Query>", kErrorEvtInvalidQuery},
      {"", "<Other/>", kErrorEvtInvalidQuery},
      {"Application", "*[System[EventID=1]] junk", kErrorEvtInvalidQuery},
      {"", "*[System[EventID=1]]", kErrorEvtInvalidChannelPath},
  };
  for (const Case& c : cases) {
    auto query = EventQuery::Parse(c.path, c.query);
    ASSERT_FALSE(query) << c.query;
    EXPECT_EQ(query.error().SystemCode(), c.code) << c.query;
    // The text is exactly the system's message for the code; details of the problem travel
    // separately as the attached QueryProblem.
    EXPECT_EQ(query.error().Text(), WinErrorText(c.code));
    EXPECT_NE(query.error().Find<QueryProblem>(), nullptr);
  }
}

TEST(EventQueryTest, RefusesBracketsNestedBeyondALimit) {
  // nested(2) gives "*[System[((EventID=1))]]": balanced and valid at every depth, so depth alone
  // can cause a refusal.
  auto nested = [](int levels) {
    return "*[System[" + std::string(levels, '(') + "EventID=1" + std::string(levels, ')') + "]]";
  };
  // The two depths only bracket the limit: 90 must still parse and 100000 must fail with an
  // ordinary error, so the exact limit can move between them without breaking this test.
  EXPECT_TRUE(EventQuery::Parse("Application", nested(90)));
  auto deep = EventQuery::Parse("Application", nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().SystemCode(), kErrorEvtInvalidQuery);
}

}  // namespace
}  // namespace quillon::platform::standin
