/*
 * Checks the plain event types and their text forms, then the step that fills a SID with its
 * account. The name tests pin tables from number to text, and the PairList test builds a list in
 * several ways and compares it with ordinary KeyValue vectors. The PopulateAccount tests pass a
 * StandinAccountLookup, apart from the last, which leaves that argument out.
 */
#include "eventlog/event.h"

#include <gtest/gtest.h>

#include "eventlog/account.h"
#include "platform/standin/accounts_standin.h"
#include "platform/win_errors.h"
#include "support/time_format.h"

namespace quillon::eventlog {
namespace {

// Numbers 1 to 10 have names, and 7 and 8 are types of their own, not a fallback. 0, 11 and the
// largest 32-bit value give an empty name, so a lookup must not index past its table.
TEST(EventTest, SIDTypeNames) {
  const std::pair<SIDType, std::string_view> cases[] = {
      {0, ""},
      {1, "User"},
      {2, "Group"},
      {3, "Domain"},
      {4, "Alias"},
      {5, "Well Known Group"},
      {6, "Deleted Account"},
      {7, "Invalid"},
      {8, "Unknown"},
      {9, "Computer"},
      {10, "Label"},
      {11, ""},
      {0xFFFFFFFF, ""},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(SIDTypeName(type), name) << type;
}

// Level 0 shares the name Information with 4, while 6 and 255 give an empty name.
TEST(EventTest, EventLevelNames) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "Information"}, {1, "Critical"}, {2, "Error"}, {3, "Warning"},
      {4, "Information"}, {5, "Verbose"},  {6, ""},      {255, ""},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(EventLevelName(level), name) << level;
}

// The pairs share one block of text: each pair must still come back whole and in order, and lists
// compare pair by pair, not by their joined text.
TEST(EventTest, PairListKeepsEachPairApart) {
  // The length is given because a constructor that takes only the literal would stop at the NUL
  // and keep just "a".
  const std::string with_nul("a\0b", 3);
  PairList pairs{{"", "3"}, {"Key", ""}, {"Grüße", with_nul}};
  // An empty pair adds no text to the block, so it survives only if the list records its pairs
  // apart from their text.
  pairs.Add("", "");
  const KeyValueView appended[] = {{"last", "value"}, {"", "x"}};
  pairs.Append(2, [&](std::size_t i) { return appended[i]; });
  const std::vector<KeyValue> expected = {{"", "3"}, {"Key", ""},       {"Grüße", with_nul},
                                          {"", ""},  {"last", "value"}, {"", "x"}};
  EXPECT_EQ(pairs, expected);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[2].Value.size(), 3u);
  EXPECT_EQ(pairs[4], (KeyValue{"last", "value"}));
  EXPECT_EQ(pairs.back(), (KeyValue{"", "x"}));

  std::vector<KeyValue> walked;
  for (KeyValueView pair : pairs) walked.push_back({std::string(pair.Key), std::string(pair.Value)});
  EXPECT_EQ(walked, expected);

  // A copy owns its texts.
  PairList copy = pairs;
  // Clearing the source before the comparison shows whether the copy still points into its text.
  pairs.Clear();
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(copy, expected);

  // Both lists join to "ab", so only the border between key and value tells them apart. In the
  // next check an extra empty pair changes the count but not the text.
  EXPECT_NE((PairList{{"ab", ""}}), (PairList{{"a", "b"}}));
  EXPECT_NE((PairList{{"a", "b"}}), (PairList{{"a", "b"}, {"", ""}}));
  EXPECT_EQ((PairList{{"a", "b"}}), (PairList{{"a", "b"}}));
}

TEST(EventTest, SIDTextForm) {
  EXPECT_EQ(ToString(SID{"S-1-5-18", "SYSTEM", "NT AUTHORITY", 5}),
            "SID Identifier[S-1-5-18] Name[SYSTEM] Domain[NT AUTHORITY] Type[Well Known Group]");
  EXPECT_EQ(ToString(SID{}), "SID Identifier[] Name[] Domain[] Type[]");
}

TEST(EventTest, RecordTextNamesEveryField) {
  // Task and Opcode stay unset, so the text must show their labels with nothing behind them. The
  // seven Execution numbers all differ, so two swapped fields would show.
  Record record;
  record.Provider = {"Service Control Manager", "{555908d1-a6d7-4695-8e1e-26931d2012f4}",
                     "Service Control Manager"};
  record.EventIdentifier = {16384, 7036};
  record.Version = 1;
  record.LevelRaw = 4;
  record.TaskRaw = 2;
  record.OpcodeRaw = 3;
  // The seven fraction digits must come back unchanged in the text, both here and in the Offset
  // that copies this time.
  record.TimeCreated.SystemTime = *ParseRFC3339("2019-05-01T10:20:30.1234567Z");
  record.RecordID = 42;
  record.Correlation = {"{A}", ""};
  record.Execution = {1, 2, 3, 4, 5, 6, 7};
  record.Channel = "System";
  record.Computer = "host";
  record.User = {"S-1-5-18", "SYSTEM", "NT AUTHORITY", 5};
  record.EventData.Pairs = {{"param1", "x"}, {"Data", ""}};
  record.UserData = {{"urn:x", "LogFileCleared"}, {{"SubjectUserName", "a"}}};
  record.Message = "The service entered the running state.";
  record.Level = "Information";
  record.Keywords = {"Classic", "Audit"};
  record.RenderErrorCode = 15027;
  record.RenderErrorDataItemName = "item";
  record.RenderErr = "oops";
  record.API = "wineventlog";
  record.XML = "<Event/>";
  record.Offset = {"System", 42, record.TimeCreated.SystemTime, "<BookmarkList/>"};

  // Event's fields sit in a nested block of their own, with API, XML and Offset after it. User
  // prints in the SID text form, without braces.
  EXPECT_EQ(
      FormatFields(record),
      "{Event:{Provider:{Name:Service Control Manager GUID:{555908d1-a6d7-4695-8e1e-26931d2012f4} "
      "EventSourceName:Service Control Manager} EventIdentifier:{Qualifiers:16384 ID:7036} Version:1 "
      "LevelRaw:4 TaskRaw:2 OpcodeRaw:3 TimeCreated:{SystemTime:2019-05-01T10:20:30.1234567Z} RecordID:42 "
      "Correlation:{ActivityID:{A} RelatedActivityID:} Execution:{ProcessID:1 ThreadID:2 ProcessorID:3 "
      "SessionID:4 KernelTime:5 UserTime:6 ProcessorTime:7} Channel:System Computer:host "
      "User:SID Identifier[S-1-5-18] Name[SYSTEM] Domain[NT AUTHORITY] Type[Well Known Group] "
      "EventData:{Pairs:[{Key:param1 Value:x} {Key:Data Value:}]} "
      "UserData:{Name:{Space:urn:x Local:LogFileCleared} Pairs:[{Key:SubjectUserName Value:a}]} "
      "Message:The service entered the running state. Level:Information Task: Opcode: "
      "Keywords:[Classic Audit] RenderErrorCode:15027 RenderErrorDataItemName:item RenderErr:oops} "
      "API:wineventlog XML:<Event/> "
      "Offset:{Name:System RecordNumber:42 Timestamp:2019-05-01T10:20:30.1234567Z "
      "Bookmark:<BookmarkList/>}}");
}

TEST(EventTest, EmptyEventHasZeroTimes) {
  Record record;
  EXPECT_EQ(record.TimeCreated.SystemTime, kZeroTime);
  EXPECT_EQ(record.Offset.Timestamp, kZeroTime);
  // An unset time prints as year 1, not as 1970, where the system clock starts counting.
  EXPECT_NE(FormatFields(record).find("TimeCreated:{SystemTime:0001-01-01T00:00:00Z}"), std::string::npos);
}

TEST(PopulateAccountTest, FillsAccountOfKnownSid) {
  platform::StandinAccountLookup accounts;
  SID sid{"S-1-5-32-544"};
  ASSERT_TRUE(PopulateAccount(&sid, accounts).has_value());
  EXPECT_EQ(sid, (SID{"S-1-5-32-544", "Administrators", "BUILTIN", 4}));

  ASSERT_TRUE(
      accounts.AddAccount("S-1-5-21-1-2-3-500", {"Administrator", "HOST", platform::AccountKind::kUser})
          .has_value());
  SID added{"S-1-5-21-1-2-3-500"};
  ASSERT_TRUE(PopulateAccount(&added, accounts).has_value());
  EXPECT_EQ(ToString(added),
            "SID Identifier[S-1-5-21-1-2-3-500] Name[Administrator] Domain[HOST] Type[User]");
}

// A null pointer and an empty identifier both count as success, and the other fields keep what
// they held.
TEST(PopulateAccountTest, NothingToDoWithoutIdentifier) {
  platform::StandinAccountLookup accounts;
  EXPECT_TRUE(PopulateAccount(nullptr, accounts).has_value());
  SID empty{"", "kept", "kept", 3};
  EXPECT_TRUE(PopulateAccount(&empty, accounts).has_value());
  EXPECT_EQ(empty, (SID{"", "kept", "kept", 3}));
}

TEST(PopulateAccountTest, FailuresCarryTheSystemErrorAndLeaveFieldsAlone) {
  platform::StandinAccountLookup accounts;
  struct Case {
    std::string identifier;
    std::uint32_t code;
  };
  // The first text is no SID at all; the second is well formed but has no account in the lookup.
  // Callers can tell the two apart by the system code.
  const Case cases[] = {{"not-a-sid", platform::kErrorInvalidSid},
                        {"S-1-5-21-9-9-9-1001", platform::kErrorNoneMapped}};
  for (const Case& c : cases) {
    // The old values are filled in so that a partial write before the failure would show in the
    // comparison below.
    SID sid{c.identifier, "old", "olddomain", 1};
    auto status = PopulateAccount(&sid, accounts);
    ASSERT_FALSE(status.has_value()) << c.identifier;
    EXPECT_EQ(status.error().SystemCode(), c.code);
    EXPECT_EQ(sid, (SID{c.identifier, "old", "olddomain", 1}));
  }
}

TEST(PopulateAccountTest, UsesTheMachineLookupByDefault) {
  // S-1-5-18 is the well-known Local System SID, so no account has to be added first.
  SID sid{"S-1-5-18"};
  ASSERT_TRUE(PopulateAccount(&sid).has_value());
  EXPECT_EQ(sid.Name, "SYSTEM");
  EXPECT_EQ(sid.Domain, "NT AUTHORITY");
}

}  // namespace
}  // namespace quillon::eventlog
