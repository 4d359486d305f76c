/*
 * Checks how UnmarshalEventXML turns the XML text of one event into an Event, and which texts it
 * refuses. InSystem and WithBody wrap a fragment in the rest of a document. Tests of good input go
 * through Decode, which reports a failure and still hands back an Event; tests of bad input call
 * UnmarshalEventXML themselves and look at the result. Later tests move odd bytes through a long
 * run of letters, nest elements deeply and pass very large values.
 */
#include "eventlog/event_xml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/time_format.h"

namespace quillon::eventlog {
namespace {

using namespace std::string_view_literals;

// The whole attribute is spliced into the Event start tag as the default namespace. The last
// UserData case expects it for a child that declares none.
constexpr std::string_view kNamespace = R"(xmlns="http://schemas.microsoft.com/win/2004/08/events/event")";

// The fragment goes in unescaped and alone: there is no EventID unless the case brings one, and an
// empty fragment gives an empty System element.
std::string InSystem(std::string_view system) {
  return "<Event " + std::string(kNamespace) + "><System>" + std::string(system) + "</System></Event>";
}

std::string WithBody(std::string_view body) {
  return "<Event " + std::string(kNamespace) + "><System><EventID>1</EventID></System>" + std::string(body) +
         "</Event>";
}

Event Decode(const std::string& xml) {
  auto event = UnmarshalEventXML(xml);
  EXPECT_TRUE(event.has_value()) << event.error().Text() << "\n" << xml;
  // After a failure the test goes on with an empty Event. It has no pairs, so callers that index
  // into them must check the size first.
  return event.value_or(Event{});
}

TEST(EventXMLTest, DecodesEveryField) {
  // Numbers may have white space around them, as in EventID, while Data keeps its spaces. The
  // Keywords mask in System and the EventPayload have no counterpart in the expected event, whose
  // Keywords come from RenderingInfo.
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System>
    <Provider Name="Microsoft-Windows-Security-Auditing" Guid="{54849625-5478-4994-a5ba-3e3b0328c30d}" EventSourceName="Security"/>
    <EventID Qualifiers="16384"> 4624 </EventID>
    <Version>2</Version>
    <Level>0</Level>
    <Task>12544</Task>
    <Opcode>0</Opcode>
    <Keywords>0x8020000000000000</Keywords>
    <TimeCreated SystemTime="2019-05-01T10:20:30.1234567Z"/>
    <EventRecordID>18446744073709551615</EventRecordID>
    <Correlation ActivityID="{A1}" RelatedActivityID="{B2}"/>
    <Execution ProcessID="636" ThreadID="4294967295" ProcessorID="1" SessionID="2" KernelTime="3" UserTime="4" ProcessorTime="5"/>
    <Channel>Security</Channel>
    <Computer>dc1.example.org</Computer>
    <Security UserID="S-1-5-18"/>
  </System>
  <EventData>
    <Data Name="TargetUserName">bob</Data>
    <Data>42</Data>
    <Data Name="">  spaced  </Data>
    <Binary>00FF</Binary>
  </EventData>
  <RenderingInfo Culture="en-US">
    <Message>An account was successfully logged on.</Message>
    <Level>Information</Level>
    <Task>Logon</Task>
    <Opcode>Info</Opcode>
    <Channel>Security</Channel>
    <Provider>Microsoft Windows security auditing.</Provider>
    <Keywords><Keyword>Audit Success</Keyword><Keyword>Classic</Keyword></Keywords>
  </RenderingInfo>
  <ProcessingErrorData>
    <ErrorCode>15027</ErrorCode>
    <DataItemName>LogonType</DataItemName>
    <EventPayload>0102</EventPayload>
  </ProcessingErrorData>
</Event>)";
  // Fields left at their defaults are checked too: Level and Opcode are 0 in System, and decoding
  // sets only the identifier of User, not its account name or domain.
  Event expected;
  expected.Provider = {"Microsoft-Windows-Security-Auditing", "{54849625-5478-4994-a5ba-3e3b0328c30d}",
                       "Security"};
  expected.EventIdentifier = {16384, 4624};
  expected.Version = 2;
  expected.TaskRaw = 12544;
  expected.TimeCreated.SystemTime = *ParseRFC3339("2019-05-01T10:20:30.1234567Z");
  expected.RecordID = 18446744073709551615u;
  expected.Correlation = {"{A1}", "{B2}"};
  expected.Execution = {636, 4294967295u, 1, 2, 3, 4, 5};
  expected.Channel = "Security";
  expected.Computer = "dc1.example.org";
  expected.User.Identifier = "S-1-5-18";
  // A Data element with no Name, or an empty one, gets its element name as key. Binary becomes an
  // ordinary pair, in document order.
  expected.EventData.Pairs = {
      {"TargetUserName", "bob"}, {"Data", "42"}, {"Data", "  spaced  "}, {"Binary", "00FF"}};
  expected.Message = "An account was successfully logged on.";
  expected.Level = "Information";
  expected.Task = "Logon";
  expected.Opcode = "Info";
  expected.Keywords = {"Audit Success", "Classic"};
  expected.RenderErrorCode = 15027;
  expected.RenderErrorDataItemName = "LogonType";
  EXPECT_EQ(Decode(xml), expected);
}

TEST(EventXMLTest, TimeCreated) {
  using namespace std::chrono;
  // This is a UTC time, so offsets in the cases are taken off: 12:20:30+02:00 is again 10:20:30,
  // and 10:20:30-00:30 is 10:50:30.
  const SystemTime may_first = SystemTime(sys_days(2019y / May / 1) + 10h + 20min + 30s);
  struct Case {
    std::string element;
    SystemTime time;
  };
  // Seven fraction digits count units of 100 ns, so .1234567 is 123456700 ns. A missing element,
  // missing or empty attributes and a RawTime of 0 mean that there is no time, which is not an
  // error.
  const Case cases[] = {
      {R"(<TimeCreated SystemTime="2019-05-01T10:20:30.1234567Z"/>)", may_first + 123456700ns},
      {R"(<TimeCreated SystemTime="2019-05-01T10:20:30Z"/>)", may_first},
      {R"(<TimeCreated SystemTime="2019-05-01T12:20:30.000000001+02:00"/>)", may_first + 1ns},
      {R"(<TimeCreated SystemTime="2019-05-01T10:20:30.123456789-00:30"/>)", may_first + 30min + 123456789ns},
      {R"(<TimeCreated/>)", kZeroTime},
      {R"(<TimeCreated RawTime="0"/>)", kZeroTime},
      {R"(<TimeCreated SystemTime="" RawTime=""/>)", kZeroTime},
      {"", kZeroTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(Decode(InSystem(c.element)).TimeCreated.SystemTime, c.time);
  }
}

TEST(EventXMLTest, KeyValues) {
  // A value is the text directly inside the element. The comment splits v from w, yet both join
  // with the CDATA part to vw<z>; of the Data around Inner only the two outer spaces remain.
  Event event = Decode(WithBody(R"(<EventData Name="ignored">
      <Data Name="TargetUserName">bob</Data><Data>42</Data><Data Name="">x</Data><Data/>
      <e:Param xmlns:e="urn:e" Name="p">v<!-- c -->w<![CDATA[<z>]]></e:Param><Data> <Inner>nested</Inner> </Data>
      <Data Type="t" Name="second">s</Data><Data xmlns:Name="urn:n">declared</Data>
      <Data xmlns:q="urn:q" q:Name="prefixed" Name="later">q</Data>
    </EventData>)"));
  // The key comes from an attribute whose local name is Name, even behind another attribute. A
  // declaration such as xmlns:Name does not count, so that element keeps the key Data. Where
  // q:Name stands before Name, the first one gives the key.
  const std::vector<KeyValue> expected = {{"TargetUserName", "bob"},
                                          {"Data", "42"},
                                          {"Data", "x"},
                                          {"Data", ""},
                                          {"p", "vw<z>"},
                                          {"Data", "  "},
                                          {"second", "s"},
                                          {"Data", "declared"},
                                          {"prefixed", "q"}};
  EXPECT_EQ(event.EventData.Pairs, expected);
}

TEST(EventXMLTest, UserData) {
  struct Case {
    std::string body;
    UserData expected;
    std::string message;
  };
  // The first element inside UserData gives the name and its children give the pairs, so Second is
  // left out. Where there is no such element, the message that follows shows that decoding resumes
  // at the right place.
  const Case cases[] = {
      {R"(<UserData><LogFileCleared xmlns="urn:x"><SubjectUserName>a</SubjectUserName></LogFileCleared></UserData>)",
       {{"urn:x", "LogFileCleared"}, {{"SubjectUserName", "a"}}},
       ""},
      {R"(<UserData/><RenderingInfo><Message>after</Message></RenderingInfo>)", {}, "after"},
      {R"(<UserData> <!-- none --> </UserData><RenderingInfo><Message>after</Message></RenderingInfo>)",
       {},
       "after"},
      // A prefixed name resolves through the declaration on an ancestor; an undeclared prefix stands for
      // itself.
      {R"(<UserData xmlns:p="urn:p"><p:Op><p:A>1</p:A><B Name="n">2</B></p:Op><Second><C>3</C></Second></UserData>)",
       {{"urn:p", "Op"}, {{"A", "1"}, {"n", "2"}}},
       ""},
      {R"(<UserData><q:Op/></UserData>)", {{"q", "Op"}, {}}, ""},
      // Without its own declaration the child is in the Event element's default namespace.
      {R"(<UserData><Op><A>1</A></Op></UserData>)",
       {{"http://schemas.microsoft.com/win/2004/08/events/event", "Op"}, {{"A", "1"}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Event event = Decode(WithBody(c.body));
    EXPECT_EQ(event.UserData, c.expected);
    EXPECT_EQ(event.Message, c.message);
  }
}

TEST(EventXMLTest, NamesMatchByLocalNameAndUnknownElementsAreIgnored) {
  // A known name counts only in its own place. The Level inside Unknown and the EventData inside
  // Other must be passed over whole, or LevelRaw would be 9 and a pair would appear.
  Event event = Decode(R"(<ev:Event xmlns:ev="http://schemas.microsoft.com/win/2004/08/events/event">
    <ev:System><ev:Provider ev:Name="P"/><ev:EventID>7</ev:EventID><Unknown><Level>9</Level></Unknown></ev:System>
    <Other><EventData><Data>no</Data></EventData></Other>
  </ev:Event>)");
  EXPECT_EQ(event.Provider.Name, "P");
  EXPECT_EQ(event.EventIdentifier.ID, 7u);
  EXPECT_EQ(event.LevelRaw, 0u);
  EXPECT_TRUE(event.EventData.Pairs.empty());
}

TEST(EventXMLTest, NumbersOutsideTheirFieldFailTheWholeDecoding) {
  struct Case {
    std::string system;
    std::string error;
  };
  // Several values are one past the limit: 256 for 8 bits, 65536 for 16, 4294967296 for 32. A
  // sign, a hex prefix, a fraction or a space between digits is a different error from a value
  // that is too large, and -1 must not wrap round.
  const Case cases[] = {
      {"<Level>300</Level>", "invalid Level '300': value out of range for an unsigned 8-bit number"},
      {"<Version>256</Version>", "invalid Version '256': value out of range for an unsigned 8-bit number"},
      {"<Opcode>-1</Opcode>", "invalid Opcode '-1': not an unsigned decimal number"},
      {"<Task>65536</Task>", "invalid Task '65536': value out of range for an unsigned 16-bit number"},
      {"<EventID>+7</EventID>", "invalid EventID '+7': not an unsigned decimal number"},
      {"<EventID>4294967296</EventID>",
       "invalid EventID '4294967296': value out of range for an unsigned 32-bit number"},
      {R"(<EventID Qualifiers="70000">1</EventID>)",
       "invalid EventID Qualifiers '70000': value out of range for an unsigned 16-bit number"},
      {"<EventRecordID>18446744073709551616</EventRecordID>",
       "invalid EventRecordID '18446744073709551616': value out of range for an unsigned 64-bit number"},
      {"<EventRecordID>0x10</EventRecordID>", "invalid EventRecordID '0x10': not an unsigned decimal number"},
      {"<EventRecordID>1 2</EventRecordID>", "invalid EventRecordID '1 2': not an unsigned decimal number"},
      {R"(<Execution ProcessID="4294967296"/>)",
       "invalid Execution ProcessID '4294967296': value out of range for an unsigned 32-bit number"},
      {R"(<Execution ProcessorTime="1.5"/>)",
       "invalid Execution ProcessorTime '1.5': not an unsigned decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    auto event = UnmarshalEventXML(InSystem(c.system));
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().Text(), c.error);
  }
  // ErrorCode stands beside System and not in it, so this case needs the other wrapper. Its
  // message names the parent element as well.
  auto error_code =
      UnmarshalEventXML(WithBody("<ProcessingErrorData><ErrorCode>x</ErrorCode></ProcessingErrorData>"));
  ASSERT_FALSE(error_code.has_value());
  EXPECT_EQ(error_code.error().Text(),
            "invalid ProcessingErrorData ErrorCode 'x': not an unsigned decimal number");
}

TEST(EventXMLTest, BadTimesFailTheWholeDecoding) {
  struct Case {
    std::string element;
    std::string error_start;
  };
  // An empty SystemTime counts as missing, so RawTime is looked at next. There 0 would pass, but 5
  // is refused, and abc already fails as a number, with another message. Ten fraction digits are
  // an error and are not cut to nanoseconds.
  const Case cases[] = {
      {R"(<TimeCreated RawTime="5"/>)", "failed to unmarshal TimeCreated RawTime='5'"},
      {R"(<TimeCreated SystemTime="" RawTime="131976588000000000"/>)",
       "failed to unmarshal TimeCreated RawTime='131976588000000000'"},
      {R"(<TimeCreated SystemTime="2019-05-01T10:20:30.1234567890Z"/>)",
       "failed to unmarshal TimeCreated SystemTime='2019-05-01T10:20:30.1234567890Z': more than nine "
       "fraction digits"},
      {R"(<TimeCreated SystemTime="yesterday"/>)",
       "failed to unmarshal TimeCreated SystemTime='yesterday': "},
      {R"(<TimeCreated SystemTime="2019-13-01T10:20:30Z"/>)", "failed to unmarshal TimeCreated SystemTime="},
      {R"(<TimeCreated SystemTime="2019-05-01 10:20:30Z"/>)", "failed to unmarshal TimeCreated SystemTime="},
      {R"(<TimeCreated SystemTime="2019-05-01T10:20:30"/>)", "failed to unmarshal TimeCreated SystemTime="},
      {R"(<TimeCreated RawTime="abc"/>)", "invalid TimeCreated RawTime 'abc'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    auto event = UnmarshalEventXML(InSystem(c.element));
    ASSERT_FALSE(event.has_value());
    EXPECT_TRUE(event.error().Text().starts_with(c.error_start)) << event.error().Text();
  }
}

TEST(EventXMLTest, MalformedAndHostileDocumentsFail) {
  const std::string valid = InSystem("<EventID>1</EventID><Channel>A</Channel>");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  std::string unclosed_deep = "<Event><EventData>";
  // These stay open: the text ends with 100002 elements still waiting for their end tags.
  for (int i = 0; i < 100000; ++i) unclosed_deep += "<Data>";

  struct Case {
    const char* name;
    std::string xml;
  };
  // Keep the order, as cases 11 and 15 are picked by index below. In C3 28 the second byte is no
  // continuation byte, C0 AF is a two-byte form of '/', and ED A0 80 would be the surrogate
  // U+D800. The NUL case needs the sv literal, since a plain one would end at the NUL and test a
  // truncated document instead.
  const Case cases[] = {
      {"empty", ""},
      {"white space only", "  \n "},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"truncated by one byte", valid.substr(0, valid.size() - 1)},
      {"wrong nesting", "<Event><System><EventID>1</System></EventID></Event>"},
      {"unclosed after deep nesting", unclosed_deep},
      {"deep nesting under another root", deep},
      {"other root", "<Record><System/></Record>"},
      {"two roots", "<Event/><Event/>"},
      {"text after root", "<Event/>trailing"},
      {"bad attribute", "<Event><System><Provider Name=P/></System></Event>"},
      {"invalid UTF-8", "<Event><System><Channel>\xC3\x28</Channel></System></Event>"},
      {"overlong UTF-8", "<Event><System><Channel>\xC0\xAF</Channel></System></Event>"},
      {"UTF-8 surrogate", "<Event><System><Channel>\xED\xA0\x80</Channel></System></Event>"},
      {"truncated UTF-8", "<Event><System><Channel>\xE4\xB8"},
      {"NUL byte", std::string("<Event><System><Channel>a\0b</Channel></System></Event>"sv)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = UnmarshalEventXML(c.xml);
    EXPECT_FALSE(event.has_value());
  }
  EXPECT_EQ(UnmarshalEventXML("<Record/>").error().Text(), "expected element type <Event> but have <Record>");
  // Positions count from 0. The three start tags take 7 + 8 + 9 = 24 bytes, so C3 is byte 24; in
  // the next check the letter a moves the NUL to byte 25.
  EXPECT_EQ(UnmarshalEventXML(cases[11].xml).error().Text(), "XML syntax error at byte 24: invalid UTF-8");
  EXPECT_EQ(UnmarshalEventXML(cases[15].xml).error().Text(), "XML syntax error at byte 25: NUL character");
}

// Plain ASCII is checked many bytes at a time; a bad byte or a multi-byte character must be seen
// wherever it sits in a long run.
TEST(EventXMLTest, TextIsCheckedAtEveryPositionOfALongRun) {
  const std::string empty_event = WithBody("");
  const std::string head =
      empty_event.substr(0, empty_event.size() - "</Event>"sv.size()) + "<EventData><Data>";
  const std::string tail = "</Data></EventData></Event>";
  std::string run;
  // Neighbouring letters differ, so a block that is lost, doubled or copied to the wrong place
  // alters the text.
  for (int i = 0; i < 150; ++i) run += static_cast<char>('a' + i % 26);
  // The upper end is included, which also puts the odd bytes right before the closing tag: 151
  // positions in all.
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string before = run.substr(0, at), after = run.substr(at);
    auto invalid = UnmarshalEventXML(head + before + "\xC3\x28" + after + tail);
    ASSERT_FALSE(invalid.has_value());
    // The error points at the first byte of the bad sequence, counted from the start of the
    // document and not of the run.
    EXPECT_EQ(invalid.error().Text(),
              fmt::format("XML syntax error at byte {}: invalid UTF-8", head.size() + at));
    // The NUL is built by count, because "\0" as a plain literal would add nothing.
    auto nul = UnmarshalEventXML(head + before + std::string(1, '\0') + after + tail);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().Text(),
              fmt::format("XML syntax error at byte {}: NUL character", head.size() + at));
    Event valid = Decode(head + before + "\xE2\x82\xAC" + after + tail);
    ASSERT_EQ(valid.EventData.Pairs.size(), 1u);
    EXPECT_EQ(valid.EventData.Pairs[0].Value, before + "\xE2\x82\xAC" + after);
  }
}

// References, line ends and white space in attribute values are read the same wherever they stand in a
// long run of plain text, which is otherwise passed over many bytes at a time, also when the event holds
// nothing else of the kind.
TEST(EventXMLTest, ReferencesLineEndsAndAttributeWhiteSpaceAreReadAtEveryPositionOfALongRun) {
  struct Case {
    const char* name;
    bool in_attribute;  // in the Name attribute of the Data element, or in its text
    std::string_view written;
    std::string_view read;
  };
  // CR LF becomes one LF in text and one space in an attribute, not two; a lone CR in text becomes
  // LF as well. Tab and LF stay as they are in text but turn into spaces in an attribute.
  const Case cases[] = {
      {"entity in text", false, "&amp;", "&"},    {"character reference in text", false, "&#65;", "A"},
      {"entity in attribute", true, "&lt;", "<"}, {"CR LF in text", false, "\r\n", "\n"},
      {"lone CR in text", false, "\r", "\n"},     {"tab and LF in text", false, "\t\n", "\t\n"},
      {"tab in attribute", true, "\t", " "},      {"LF in attribute", true, "\n", " "},
      {"CR LF in attribute", true, "\r\n", " "},
  };
  const std::string empty_event = WithBody("");
  const std::string head = empty_event.substr(0, empty_event.size() - "</Event>"sv.size()) + "<EventData>";
  std::string run;
  for (int i = 0; i < 150; ++i) run += static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= run.size(); ++at) {
      SCOPED_TRACE(at);
      // Both strings are cut at the same position, so the letters on either side must survive the
      // replacement. With the entity in text at position 3, the value has to read abc&def and so
      // on.
      const std::string written = run.substr(0, at) + std::string(c.written) + run.substr(at);
      const std::string read = run.substr(0, at) + std::string(c.read) + run.substr(at);
      const std::string data = c.in_attribute ? "<Data Name=\"" + written + "\">v</Data>"
                                              : "<Data Name=\"k\">" + written + "</Data>";
      Event event = Decode(head + data + "</EventData></Event>");
      ASSERT_EQ(event.EventData.Pairs.size(), 1u);
      EXPECT_EQ(event.EventData.Pairs[0], c.in_attribute ? (KeyValue{read, "v"}) : (KeyValue{"k", read}));
    }
  }
}

TEST(EventXMLTest, DeepNestingInsideKnownElementsIsDecodedWithoutRecursion) {
  std::string nested = "<Event><EventData><Data Name=\"deep\">v";
  // A decoder that called itself for each level could run out of stack at this depth.
  for (int i = 0; i < 100000; ++i) nested += "<x>";
  for (int i = 0; i < 100000; ++i) nested += "</x>";
  nested += "</Data></EventData><UserData><Op>";
  for (int i = 0; i < 100000; ++i) nested += "<y>";
  for (int i = 0; i < 100000; ++i) nested += "</y>";
  nested += "</Op></UserData></Event>";
  Event event = Decode(nested);
  ASSERT_EQ(event.EventData.Pairs.size(), 1u);
  // The x elements hold no text, and the v read before them has to survive the way down and back
  // up.
  EXPECT_EQ(event.EventData.Pairs[0], (KeyValue{"deep", "v"}));
  // Only the outermost y is a child of Op, so 100000 nested elements make one pair.
  ASSERT_EQ(event.UserData.Pairs.size(), 1u);
  EXPECT_EQ(event.UserData.Pairs[0].Key, "y");
}

TEST(EventXMLTest, HugeValuesAreKeptAndQuotedShortInErrors) {
  const std::string huge(1 << 20, 'x');
  Event event = Decode(InSystem(R"(<Provider Name=")" + huge + R"("/>)"));
  EXPECT_EQ(event.Provider.Name, huge);

  // The number is far too large for 64 bits. The message must not repeat all of it: it gives the
  // length instead and stays under 200 bytes.
  auto bad = UnmarshalEventXML(InSystem("<EventRecordID>" + std::string(100000, '9') + "</EventRecordID>"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_LT(bad.error().Text().size(), 200u);
  EXPECT_NE(bad.error().Text().find("(100000 bytes)"), std::string::npos);
}

TEST(EventXMLTest, ValuesKeepWhiteSpaceControlCharactersAndEntities) {
  // A CR from a character reference stays a CR, while one written as such would be read as LF. The
  // control character 02 is accepted, and a value of one space is not taken for an empty one.
  Event event =
      Decode(WithBody("<EventData><Data> </Data><Data>\tA&amp;B\x02&#13;</Data><Data>caf\xC3\xA9</Data>"
                      "</EventData>"));
  const std::vector<KeyValue> expected = {{"Data", " "}, {"Data", "\tA&B\x02\r"}, {"Data", "caf\xC3\xA9"}};
  EXPECT_EQ(event.EventData.Pairs, expected);
}

}  // namespace
}  // namespace quillon::eventlog
