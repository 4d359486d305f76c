// The classic event-logging stand-in: record bytes in the system's layout, reads over the event
// store with the system's flags and error numbers, message files and their formatting, the registry.
#include "platform/standin/eventlogging_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>

#include "platform/standin/event_store.h"
#include "platform/tests/wevt_test_support.h"
#include "platform/wevt_api.h"
#include "platform/win_errors.h"

namespace quillon::platform::standin {
namespace {

using testing::ScratchStore;

std::string Hex(std::span<const std::byte> bytes) {
  std::string out;
  for (std::byte b : bytes) out += fmt::format("{:02X}", static_cast<unsigned>(b));
  return out;
}

std::uint32_t U32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint32_t>(bytes[at + i]);
  return value;
}

std::uint16_t U16(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[at]) |
                                    (static_cast<unsigned>(bytes[at + 1]) << 8));
}

// The record numbers of the records in a read buffer, walking by each record's length.
std::vector<std::uint32_t> RecordNumbers(std::span<const std::byte> bytes) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t at = 0; at < bytes.size(); at += U32(bytes, at)) numbers.push_back(U32(bytes, at + 8));
  return numbers;
}

TEST(EventLogRecordEncoding, MatchesTheSystemLayoutByteForByte) {
  EventLogRecordFields fields;
  fields.record_number = 7;
  fields.time_generated = 1600000000;
  fields.time_written = 1600000001;
  fields.event_id = 0xC0000409;
  fields.event_type = kEventLogErrorType;
  fields.event_category = 3;
  fields.source_name = "Src";
  fields.computer_name = "PC";
  fields.user_sid = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00};  // S-1-5-18
  fields.strings = {"a", "bc"};
  fields.data = {0xDE, 0xAD, 0xBE};
  const std::string expected =
      // Length, "LfLe", RecordNumber, TimeGenerated, TimeWritten, EventID
      "68000000"
      "4C664C65"
      "07000000"
      "00105E5F"
      "01105E5F"
      "090400C0"
      // EventType, NumStrings, EventCategory, ReservedFlags, ClosingRecordNumber
      "0100"
      "0200"
      "0300"
      "0000"
      "00000000"
      // StringOffset 84, UserSidLength 12, UserSidOffset 72, DataLength 3, DataOffset 94
      "54000000"
      "0C000000"
      "48000000"
      "03000000"
      "5E000000"
      // "Src", "PC", padding to 72
      "5300720063000000"
      "500043000000"
      "0000"
      // SID
      "010100000000000512000000"
      // "a", "bc"
      "61000000"
      "620063000000"
      // data, padding to 100, Length
      "DEADBE"
      "000000"
      "68000000";
  EXPECT_EQ(Hex(EncodeEventLogRecord(fields)), expected);
}

TEST(EventLogRecordEncoding, WithoutSidStringsOrDataTheOffsetsMeetAfterTheNames) {
  EventLogRecordFields fields;
  fields.source_name = "A";
  const std::vector<std::byte> bytes = EncodeEventLogRecord(fields);
  ASSERT_EQ(bytes.size(), 68u);  // 56 + "A\0" + "\0" + padding to 64 + trailing length
  EXPECT_EQ(U32(bytes, 0), 68u);
  EXPECT_EQ(U32(bytes, 36), 64u);  // StringOffset
  EXPECT_EQ(U32(bytes, 40), 0u);   // UserSidLength
  EXPECT_EQ(U32(bytes, 44), 64u);  // UserSidOffset
  EXPECT_EQ(U32(bytes, 52), 64u);  // DataOffset
  EXPECT_EQ(U32(bytes, 64), 68u);
}

class EventLoggingStandin : public ScratchStore {
 protected:
  void SetUp() override {
    ScratchStore::SetUp();
    auto store = EventStore::Open(db_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    auto api = StandinEventLoggingApi::Open(db_, [this](std::string_view name) -> std::optional<std::string> {
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    });
    ASSERT_TRUE(api) << api.error().Text();
    api_ = *api;
  }
  void TearDown() override {
    api_.reset();
    store_.reset();
    ScratchStore::TearDown();
  }

  std::uint64_t Write(EventFields fields) {
    if (fields.channel.empty()) fields.channel = "Application";
    if (fields.provider.empty()) fields.provider = "MyApp";
    std::vector<EventDocument> events;
    events.push_back(EventDocument::Build(fields));
    auto ids = store_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }
  void WriteMany(int count) {
    for (int i = 0; i < count; ++i) Write({.event_id = static_cast<std::uint32_t>(i)});
  }

  EventLogHandle OpenLog(std::string_view name = "Application") {
    auto handle = api_->OpenEventLog("", name);
    EXPECT_TRUE(handle) << handle.error().Text();
    return handle ? *handle : kNoHandle;
  }

  std::map<std::string, std::string> environment_;
  std::unique_ptr<EventStore> store_;
  std::shared_ptr<StandinEventLoggingApi> api_;
};

TEST_F(EventLoggingStandin, ARecordCarriesTheStoredEventsFields) {
  // A classic event as the system renders it: its strings as Data, its data as Binary.
  auto event = EventDocument::Parse(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Service Control Manager' EventSourceName='Service Control Manager'/>"
      "<EventID Qualifiers='16384'>7036</EventID><Version>0</Version><Level>4</Level><Task>2</Task>"
      "<Opcode>0</Opcode><Keywords>0x8080000000000000</Keywords>"
      "<TimeCreated SystemTime='2020-09-13T12:26:40.5000000Z'/><EventRecordID>1</EventRecordID>"
      "<Correlation/><Execution ProcessID='1' ThreadID='2'/><Channel>Application</Channel>"
      "<Computer>WS01</Computer><Security UserID='S-1-5-18'/></System>"
      "<EventData><Data Name='param1'>Spooler</Data><Data Name='param2'>running</Data><Binary>0A0B</Binary>"
      "</EventData></Event>");
  ASSERT_TRUE(event) << event.error().Text();
  std::vector<EventDocument> events;
  events.push_back(std::move(*event));
  ASSERT_TRUE(store_->Append(events, {}));

  EventLogHandle log = OpenLog();
  std::vector<std::byte> buffer(4096);
  auto read = api_->ReadEventLog(log, kEventLogSequentialRead | kEventLogForwardsRead, 0, buffer);
  ASSERT_TRUE(read) << read.error().Text();
  EventLogRecordFields expected{.record_number = 1,
                                .time_generated = 1600000000,
                                .time_written = 1600000000,
                                .event_id = 0x40001B7C,
                                .event_type = kEventLogInformationType,
                                .event_category = 2,
                                .source_name = "Service Control Manager",
                                .computer_name = "WS01",
                                .user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
                                .strings = {"Spooler", "running"},
                                .data = {0x0A, 0x0B}};
  EXPECT_EQ(Hex(std::span(buffer).first(*read)), Hex(EncodeEventLogRecord(expected)));
  EXPECT_TRUE(api_->CloseEventLog(log));
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(EventLoggingStandin, TheEventTypeFollowsFromLevelAndAuditKeywords) {
  struct Case {
    std::uint8_t level;
    std::uint64_t keywords;
    std::uint16_t type;
  } cases[] = {
      {1, 0, kEventLogErrorType},
      {2, 0, kEventLogErrorType},
      {3, 0, kEventLogWarningType},
      {4, 0, kEventLogInformationType},
      {0, 0, kEventLogInformationType},
      {5, 0, kEventLogInformationType},
      {0, 0x8020000000000000ULL, kEventLogAuditSuccess},
      {0, 0x8010000000000000ULL, kEventLogAuditFailure},
  };
  for (const Case& c : cases) Write({.level = c.level, .keywords = c.keywords});
  EventLogHandle log = OpenLog();
  std::vector<std::byte> buffer(65536);
  auto read = api_->ReadEventLog(log, kEventLogSequentialRead | kEventLogForwardsRead, 0, buffer);
  ASSERT_TRUE(read);
  std::size_t at = 0;
  for (const Case& c : cases) {
    ASSERT_LT(at, *read);
    EXPECT_EQ(U16(buffer, at + 24), c.type) << "level " << int(c.level) << " keywords " << c.keywords;
    at += U32(buffer, at);
  }
  (void)api_->CloseEventLog(log);
}

TEST_F(EventLoggingStandin, SequentialAndSeekReadsFollowTheSystemsRules) {
  WriteMany(5);
  EventLogHandle log = OpenLog();
  auto count = api_->GetNumberOfEventLogRecords(log);
  auto oldest = api_->GetOldestEventLogRecord(log);
  ASSERT_TRUE(count && oldest);
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(*oldest, 1u);

  std::vector<std::byte> big(65536);
  const std::uint32_t forwards = kEventLogSequentialRead | kEventLogForwardsRead;
  // Seek to 4 and read on sequentially from there.
  auto seek = api_->ReadEventLog(log, kEventLogSeekRead | kEventLogForwardsRead, 4, big);
  ASSERT_TRUE(seek);
  EXPECT_EQ(RecordNumbers(std::span(big).first(*seek)), (std::vector<std::uint32_t>{4, 5}));
  auto end = api_->ReadEventLog(log, forwards, 0, big);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().SystemCode(), kErrorHandleEOF);

  // A fresh handle starts at the oldest record; a buffer too small for the next record reads nothing.
  const std::uint32_t record_size = U32(big, 0);
  EventLogHandle second = OpenLog();
  auto one = api_->ReadEventLog(second, forwards, 0, std::span(big).first(record_size));
  ASSERT_TRUE(one);
  EXPECT_EQ(RecordNumbers(std::span(big).first(*one)), (std::vector<std::uint32_t>{1}));
  auto next = api_->ReadEventLog(second, forwards, 0, std::span(big).first(record_size - 1));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().SystemCode(), kErrorInsufficientBuffer);
  const auto* needed = next.error().Find<BufferTooSmall>();
  ASSERT_NE(needed, nullptr);
  EXPECT_EQ(needed->Needed(), record_size);
  auto two = api_->ReadEventLog(second, forwards, 0, std::span(big).first(record_size));
  ASSERT_TRUE(two);
  EXPECT_EQ(RecordNumbers(std::span(big).first(*two)), (std::vector<std::uint32_t>{2}));

  auto backwards = api_->ReadEventLog(second, kEventLogSeekRead | kEventLogBackwardsRead, 3, big);
  ASSERT_TRUE(backwards);
  EXPECT_EQ(RecordNumbers(std::span(big).first(*backwards)), (std::vector<std::uint32_t>{3, 2, 1}));

  struct BadRead {
    std::uint32_t flags;
    std::uint32_t offset;
  } bad[] = {{kEventLogSequentialRead | kEventLogSeekRead | kEventLogForwardsRead, 1},
             {kEventLogSequentialRead, 0},
             {kEventLogSequentialRead | kEventLogForwardsRead | kEventLogBackwardsRead, 0},
             {kEventLogSeekRead | kEventLogForwardsRead, 99}};
  for (const BadRead& b : bad) {
    auto failed = api_->ReadEventLog(second, b.flags, b.offset, big);
    ASSERT_FALSE(failed) << b.flags;
    EXPECT_EQ(failed.error().SystemCode(), kErrorInvalidParameter) << b.flags;
  }
  (void)api_->CloseEventLog(log);
  (void)api_->CloseEventLog(second);
}

TEST_F(EventLoggingStandin, AFullBufferEndsTheReadAndTheNextReadGoesOn) {
  WriteMany(3);
  EventLogHandle log = OpenLog();
  std::vector<std::byte> big(65536);
  const std::uint32_t forwards = kEventLogSequentialRead | kEventLogForwardsRead;
  ASSERT_TRUE(api_->ReadEventLog(log, kEventLogSeekRead | kEventLogForwardsRead, 1, big));
  const std::uint32_t record_size = U32(big, 0);

  EventLogHandle reader = OpenLog();
  std::vector<std::byte> room_for_one_and_a_half(record_size + record_size / 2);
  std::vector<std::uint32_t> seen;
  while (true) {
    auto read = api_->ReadEventLog(reader, forwards, 0, room_for_one_and_a_half);
    if (!read) {
      EXPECT_EQ(read.error().SystemCode(), kErrorHandleEOF);
      break;
    }
    for (auto number : RecordNumbers(std::span(room_for_one_and_a_half).first(*read))) seen.push_back(number);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
  (void)api_->CloseEventLog(log);
  (void)api_->CloseEventLog(reader);
}

TEST_F(EventLoggingStandin, AnUnknownLogOpensApplication) {
  Write({.event_id = 42, .channel = "Application"});
  EventLogHandle log = OpenLog("NoSuchLog");
  auto count = api_->GetNumberOfEventLogRecords(log);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  (void)api_->CloseEventLog(log);
  EXPECT_FALSE(api_->OpenEventLog("otherhost", "Application"));
}

TEST_F(EventLoggingStandin, InjectedFailuresAndAClearedLogFailTheReadsOfAHandle) {
  WriteMany(3);
  EventLogHandle log = OpenLog();
  std::vector<std::byte> buffer(65536);
  const std::uint32_t forwards = kEventLogSequentialRead | kEventLogForwardsRead;

  api_->InjectReadFailure("application", kErrorEventlogFileCorrupt, 1);
  auto corrupt = api_->ReadEventLog(log, forwards, 0, buffer);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().SystemCode(), kErrorEventlogFileCorrupt);
  EXPECT_EQ(corrupt.error().Text(), "The event log file is corrupted.");

  // The failure is spent: the next read works again.
  auto after = api_->ReadEventLog(log, forwards, 0, buffer);
  ASSERT_TRUE(after);
  EXPECT_EQ(RecordNumbers(std::span(buffer).first(*after)), (std::vector<std::uint32_t>{1, 2, 3}));

  // A handle that has read record 1 alone.
  EventLogHandle partial = OpenLog();
  auto one = api_->ReadEventLog(partial, forwards, 0, std::span(buffer).first(U32(buffer, 0)));
  ASSERT_TRUE(one);
  EXPECT_EQ(RecordNumbers(std::span(buffer).first(*one)), (std::vector<std::uint32_t>{1}));

  // Records 2 and 3, which `partial` has not read, go away: its next read reports the change.
  ASSERT_TRUE(store_->ClearChannel("Application"));
  Write({.event_id = 9});
  auto changed = api_->ReadEventLog(partial, forwards, 0, buffer);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().SystemCode(), kErrorEventlogFileChanged);
  // A new handle reads what is there now.
  EventLogHandle reopened = OpenLog();
  auto fresh = api_->ReadEventLog(reopened, forwards, 0, buffer);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(RecordNumbers(std::span(buffer).first(*fresh)), (std::vector<std::uint32_t>{4}));
  for (EventLogHandle handle : {log, partial, reopened}) EXPECT_TRUE(api_->CloseEventLog(handle));
}

TEST_F(EventLoggingStandin, AWriteCallsTheChangeListenerOfAnOpenLog) {
  EventLogHandle log = OpenLog();
  std::promise<void> called;
  std::atomic<bool> once{false};
  ASSERT_TRUE(api_->NotifyChangeEventLog(log, [&] {
    if (!once.exchange(true)) called.set_value();
  }));
  // Written through a connection of its own, as another process would.
  auto writer = EventStore::Open(db_);
  ASSERT_TRUE(writer);
  std::vector<EventDocument> events;
  events.push_back(EventDocument::Build({.provider = "MyApp", .channel = "Application"}));
  ASSERT_TRUE((*writer)->Append(events, {}));
  EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(api_->CloseEventLog(log));
}

// ---- message files ----

class MessageFiles : public EventLoggingStandin {
 protected:
  std::filesystem::path MessageFile(const MessageTable& table, std::string name = "app.qmt") {
    std::filesystem::path path = directory_ / name;
    EXPECT_TRUE(WriteMessageFile(path, table));
    return path;
  }

  // Formats with an argument array of 99 entries, the given texts first and no text after them.
  Result<std::string> Format(ModuleHandle module, std::uint32_t id, const std::vector<std::u16string>& texts,
                             std::size_t buffer_bytes = 4096) {
    std::vector<std::uintptr_t> arguments(99, 0);
    for (std::size_t i = 0; i < texts.size(); ++i)
      arguments[i] = reinterpret_cast<std::uintptr_t>(texts[i].c_str());
    std::vector<std::byte> buffer(buffer_bytes);
    auto units = api_->FormatMessage(kFormatMessageFromHModule | kFormatMessageArgumentArray, module, id, 0,
                                     buffer, arguments);
    if (!units) return std::unexpected(units.error());
    EXPECT_EQ(U16(buffer, 2 * *units), 0u) << "terminating zero unit";
    return testing::FromUtf16(buffer.data(), 2 * *units);
  }
};

TEST_F(MessageFiles, FormattingFillsInsertsAndTheSystemsEscapes) {
  const MessageTable table = {{1000, "Service %1 entered the %2 state.%n"},
                              {0xC0000409, "100%% of %1!s! at%tonce%0 and never this"},
                              {3, "%3 after %1"},
                              {4, "%1%.%!% %x"}};
  auto module = api_->LoadLibraryEx(MessageFile(table).string(), kLoadLibraryAsDatafile);
  ASSERT_TRUE(module) << module.error().Text();
  struct Case {
    std::uint32_t id;
    std::string formatted;
  } cases[] = {
      {1000, "Service Spooler entered the running state.\r\n"},
      {0xC0000409, "100% of Spooler at\tonce"},
      {3, "(null) after Spooler"},
      {4, "Spooler.! x"},
  };
  for (const Case& c : cases) {
    auto formatted = Format(*module, c.id, {u"Spooler", u"running"});
    ASSERT_TRUE(formatted) << c.id << ": " << formatted.error().Text();
    EXPECT_EQ(*formatted, c.formatted) << c.id;
  }

  auto missing = Format(*module, 1001, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), kErrorMrMidNotFound);

  // "Service Spooler entered the running state.\r\n" is 44 units; with its zero unit 45 do not fit in 44.
  auto small = Format(*module, 1000, {u"Spooler", u"running"}, 88);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().SystemCode(), kErrorInsufficientBuffer);
  EXPECT_TRUE(Format(*module, 1000, {u"Spooler", u"running"}, 90));

  EXPECT_TRUE(api_->FreeLibrary(*module));
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(MessageFiles, LoadingFailsForMissingFilesAndFilesOfAnotherKind) {
  auto missing = api_->LoadLibraryEx((directory_ / "none.qmt").string(), kLoadLibraryAsDatafile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), kErrorModNotFound);

  std::ofstream(directory_ / "other.dll") << "MZ not a message table\n";
  auto other = api_->LoadLibraryEx((directory_ / "other.dll").string(), kLoadLibraryAsDatafile);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().SystemCode(), kErrorBadExeFormat);
}

TEST(MessageTableFormat, ReadsWhatItWritesAndRefusesBadLines) {
  const MessageTable table = {{1, "one %1"}, {0xC0000001, "two"}, {7, ""}};
  auto parsed = ParseMessageTable(MessageTableText(table));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, table);

  // A carriage return inside a text survives a rewrite as the escape that formats as one.
  auto rewritten = ParseMessageTable(MessageTableText({{2, "a\rb\r"}}));
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ(*rewritten, (MessageTable{{2, "a%rb%r"}}));

  auto decimal = ParseMessageTable("# quillon message table\n# comment\n\n1000\tThe text  with  blanks\r\n");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(*decimal, (MessageTable{{1000, "The text  with  blanks"}}));

  EXPECT_FALSE(ParseMessageTable("1000 no header\n"));
  EXPECT_FALSE(ParseMessageTable("# quillon message table\nabc text\n"));
  EXPECT_FALSE(ParseMessageTable("# quillon message table\n0x1FFFFFFFF text\n"));
}

// ---- registry ----

TEST_F(EventLoggingStandin, RegisteredSourcesAreKeysWithTheirMessageFileValue) {
  ASSERT_TRUE(RegisterEventSource(db_, "Application", "MyApp", "%SystemRoot%\\a.qmt;/opt/b.qmt"));
  ASSERT_TRUE(RegisterEventSource(db_, "Application", "Bare", std::nullopt));

  auto key = api_->OpenLocalMachineKey("system\\currentcontrolset\\services\\eventlog\\application\\myapp");
  ASSERT_TRUE(key) << key.error().Text();
  auto value = api_->QueryStringValue(*key, "EventMessageFile");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(*value, "%SystemRoot%\\a.qmt;/opt/b.qmt");
  auto other = api_->QueryStringValue(*key, "CategoryMessageFile");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().SystemCode(), kErrorFileNotFound);
  EXPECT_TRUE(api_->CloseKey(*key));

  auto bare = api_->OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(api_->QueryStringValue(*bare, "EventMessageFile"));
  EXPECT_TRUE(api_->CloseKey(*bare));

  auto parent = api_->OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application");
  ASSERT_TRUE(parent);
  EXPECT_TRUE(api_->CloseKey(*parent));
  for (std::string_view missing : {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Other",
                                   "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Applic"}) {
    auto absent = api_->OpenLocalMachineKey(missing);
    ASSERT_FALSE(absent) << missing;
    EXPECT_EQ(absent.error().SystemCode(), kErrorFileNotFound);
  }
  EXPECT_EQ(api_->OpenHandleCount(), 0u);

  // A second registration replaces the first.
  ASSERT_TRUE(RegisterEventSource(db_, "Application", "MyApp", "/opt/c.qmt"));
  auto again = api_->OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MyApp");
  ASSERT_TRUE(again);
  EXPECT_EQ(api_->QueryStringValue(*again, "EventMessageFile").value_or(""), "/opt/c.qmt");
  (void)api_->CloseKey(*again);
}

TEST_F(EventLoggingStandin, EnvironmentReferencesExpandWhenDefined) {
  environment_ = {{"SystemRoot", "/win"}, {"A", "x"}, {"B", "y"}};
  struct Case {
    std::string_view text;
    std::string_view expanded;
  } cases[] = {
      {"%SystemRoot%\\System32\\a.dll", "/win\\System32\\a.dll"},
      {"%A%%B%", "xy"},
      {"%UNSET%\\f;%A%", "%UNSET%\\f;x"},
      {"100% sure %A%", "100% sure x"},  // " sure " is no variable; its closing % opens the next
      {"50%", "50%"},
      {"%%A%", "%x"},
  };
  for (const Case& c : cases) {
    auto expanded = api_->ExpandEnvironmentStrings(c.text);
    ASSERT_TRUE(expanded) << c.text;
    EXPECT_EQ(*expanded, c.expanded) << c.text;
  }
}

}  // namespace
}  // namespace quillon::platform::standin
