/*
 * Checks how an event log record becomes a message and how messages become JSON text. The
 * genericRecord tests compare fields and whole messages, while the JSON tests compare exact text
 * where key order or escaping matters and parse the output where only the value counts.
 * SampleMessage supplies the filled message that several tests change before writing it. Expected
 * strings mix raw and ordinary literals, because bytes given as hexadecimal escapes cannot be
 * written inside a raw one.
 */
#include "processor/event_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processor/tests/processor_test_util.h"

namespace quillon::processor {
namespace {

using testing::MakeRecord;

// Three channel names map to 16, 17 and 18, and the other names here fall to 19. Level texts have
// to match whole and in letter case, so "information" and "Informations" give 0. "Emergency" also
// expects 0, the same as an unknown text, so a severity of 0 does not show that the level was
// recognised.
TEST(GenericRecord, FacilityFromTheChannelAndSeverityFromTheLevelTextExactly) {
  const struct {
    std::string channel;
    std::string level;
    std::int64_t facility;
    std::int64_t severity;
  } cases[] = {
      {"Security", "Information", 16, 5},
      {"System", "Error", 17, 3},
      {"Application", "Warning", 18, 4},
      {"Microsoft-Windows-Sysmon/Operational", "Critical", 19, 2},
      {"security", "Information", 19, 5},  // channel names compare case-sensitively
      {"CustomLog", "Alert", 19, 1},
      {"Application", "Verbose", 18, 0},
      {"Application", "", 18, 0},
      {"Application", "information", 18, 0},
      {"Application", "Informations", 18, 0},
      {"Application", "Emergency", 18, 0},
  };
  for (const auto& c : cases) {
    eventlog::Record record = MakeRecord(c.channel, 1, 1, c.level);
    EventLogMessage message = genericRecord(record);
    EXPECT_EQ(message.Facility, c.facility) << c.channel;
    EXPECT_EQ(message.Severity, c.severity) << c.level;
    EXPECT_EQ(message.LogLevel, c.level);
  }
}

TEST(GenericRecord, CopiesTheRecordsTextsAndLeavesTheDeliveryFieldsEmpty) {
  eventlog::Record record = MakeRecord("Security", 77, 4624, "Information", "An account logged on.",
                                       "Microsoft-Windows-Security-Auditing");
  // Set so that the comparison below shows the qualifiers staying out of the message: EventID is
  // still 4624.
  record.EventIdentifier.Qualifiers = 0x8000;
  record.XML = "<Event/>";
  EventLogMessage message = genericRecord(record);
  EXPECT_EQ(message, (EventLogMessage{.Hostname = "HOST01",
                                      .Source = "Microsoft-Windows-Security-Auditing",
                                      .LegacySourceName = "",
                                      .Channel = "Security",
                                      .Facility = 16,
                                      .Severity = 5,
                                      .LogLevel = "Information",
                                      .EventID = 4624,
                                      .Message = "An account logged on.",
                                      .XMLView = "<Event/>",
                                      .CreatedAt = record.TimeCreated.SystemTime,
                                      .Duplications = 0,
                                      .OriginID = ""}));
  // Passes a temporary copy, so the result of handing a record over is compared with that of
  // reading one in place.
  EXPECT_EQ(genericRecord(eventlog::Record(record)), message) << "taking the texts over changes nothing";
}

// LegacySourceName and XMLView are left at their empty defaults, which lets the JSON tests show
// that these two keys are written even when empty.
EventLogMessage SampleMessage() {
  return EventLogMessage{.Hostname = "DC01",
                         .Source = "Microsoft-Windows-Security-Auditing",
                         .Channel = "Security",
                         .Facility = 16,
                         .Severity = 5,
                         .LogLevel = "Information",
                         .EventID = 4624,
                         .Message = "An account was successfully logged on.",
                         .CreatedAt = *ParseRFC3339("2026-01-28T10:31:55.1234567Z"),
                         .Duplications = 3,
                         .OriginID = "rule-7"};
}

TEST(EventLogMessageJSON, WritesTheKeysInOrderAndLeavesOutAnEmptyOriginID) {
  EventLogMessage message = SampleMessage();
  EXPECT_EQ(EventLogMessageJSON(message),
            R"({"hostname":"DC01","source":"Microsoft-Windows-Security-Auditing","legacySourceName":"",)"
            R"("channel":"Security","facility":16,"severity":5,"logLevel":"Information","eventID":4624,)"
            R"("message":"An account was successfully logged on.","xmlView":"",)"
            R"("createdAt":"2026-01-28T10:31:55.1234567Z","duplications":3,"originID":"rule-7"})");

  // Of the empty texts only originID loses its key. A negative facility and a zero event ID are
  // still written as numbers, and a time on a whole second has no fraction.
  message.OriginID.clear();
  message.CreatedAt = *ParseRFC3339("2026-01-28T10:31:55Z");
  message.Facility = -1;
  message.EventID = 0;
  EXPECT_EQ(EventLogMessageJSON(message),
            R"({"hostname":"DC01","source":"Microsoft-Windows-Security-Auditing","legacySourceName":"",)"
            R"("channel":"Security","facility":-1,"severity":5,"logLevel":"Information","eventID":0,)"
            R"("message":"An account was successfully logged on.","xmlView":"",)"
            R"("createdAt":"2026-01-28T10:31:55Z","duplications":3})");
}

// Trailing zeros of the fraction are dropped, so 100,000,000 ns prints as ".1", while a single
// nanosecond needs all nine digits.
TEST(EventLogMessageJSON, ZeroTimeAndFractionsPrintInRFC3339) {
  const struct {
    SystemTime time;
    std::string text;
  } cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {SystemTime(std::chrono::nanoseconds(1'769'596'315'100'000'000)), "2026-01-28T10:31:55.1Z"},
      {SystemTime(std::chrono::nanoseconds(1'769'596'315'000'000'001)), "2026-01-28T10:31:55.000000001Z"},
  };
  for (const auto& c : cases) {
    EventLogMessage message;
    message.CreatedAt = c.time;
    auto json = nlohmann::json::parse(EventLogMessageJSON(message));
    EXPECT_EQ(json["createdAt"], c.text);
  }
}

TEST(JSONString, EscapesMarkupLineSeparatorsControlsAndInvalidUTF8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"quote \" and back\\slash /", R"("quote \" and back\\slash /")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0bell\a\b\f\x1f\x7f", 13), R"("nul\u0000bell\u0007\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours are written as they are
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\""},
      {"lone \xC3 byte", R"("lone \ufffd byte")"},
      {"\x80\xBF", R"("\ufffd\ufffd")"},
      {"\xC0\x80 overlong", R"("\ufffd\ufffd overlong")"},
      {"\xE0\x80\xAF overlong", R"("\ufffd\ufffd\ufffd overlong")"},
      {"\xED\xA0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
      {"\xF4\x90\x80\x80 too large", R"("\ufffd\ufffd\ufffd\ufffd too large")"},
      {"\xE2\x82"
       "a cut short",
       R"("\ufffd\ufffda cut short")"},
      {"end \xF0\x9F\x98", R"("end \ufffd\ufffd\ufffd")"},
      {"\xFF\xFE", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // AppendJSONString adds to the string it is given, so each case starts with an empty one.
    std::string out;
    AppendJSONString(out, c.text);
    EXPECT_EQ(out, c.json) << c.json;
    // Whatever the input, the output is valid JSON text.
    EXPECT_TRUE(nlohmann::json::accept(out)) << c.json;
  }
}

TEST(EventLogMessageJSON, EveryTextFieldIsEscapedAndDecodesBack) {
  EventLogMessage message = SampleMessage();
  message.Hostname = "host<1>";
  message.Source = "a&b";
  message.Channel = "Custom/\"Quoted\"";
  message.LogLevel = "Info\tlevel";
  message.Message = "line one\r\nline two \xE2\x80\xA8 end";
  message.XMLView = "<Event xmlns='x'><Data>&lt;</Data></Event>";
  message.OriginID = "origin\x01";
  const std::string text = EventLogMessageJSON(message);
  // Looks at the text before parsing: the parser would also accept raw markup characters, so the
  // decoded values alone could not show that they were escaped.
  EXPECT_EQ(text.find_first_of("<>&\n\r\t"), std::string::npos) << text;

  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["hostname"], message.Hostname);
  EXPECT_EQ(json["source"], message.Source);
  EXPECT_EQ(json["channel"], message.Channel);
  EXPECT_EQ(json["logLevel"], message.LogLevel);
  EXPECT_EQ(json["message"], message.Message);
  EXPECT_EQ(json["xmlView"], message.XMLView);
  EXPECT_EQ(json["originID"], message.OriginID);
  EXPECT_EQ(json["legacySourceName"], "");
}

TEST(EventLogMessagesJSON, WritesAnArrayInOrder) {
  // No messages still give a valid array, not an empty text.
  EXPECT_EQ(EventLogMessagesJSON({}), "[]");
  EventLogMessage first = SampleMessage();
  EventLogMessage second = SampleMessage();
  second.EventID = 4625;
  second.OriginID.clear();
  const std::vector<EventLogMessage> messages = {first, second};
  // The expected array is put together from single messages, so this test pins only the brackets,
  // the commas and the order; the message format is left to the tests above. The second message
  // has no originID, which shows that the key is decided per element.
  EXPECT_EQ(EventLogMessagesJSON(messages),
            "[" + EventLogMessageJSON(first) + "," + EventLogMessageJSON(second) + "]");
}

}  // namespace
}  // namespace quillon::processor
