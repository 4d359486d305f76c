// The legacy event logging reader: record decoding and its error texts, insertion strings, message
// formatting over an event source's message files, the record range of Open, re-opening a changed
// log, the age limit, and an idle log that does not keep the reader busy.
#include "eventlog/event_logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "eventlog/bytes.h"
#include "eventlog/tests/reader_test_support.h"
#include "platform/standin/event_store.h"
#include "platform/standin/eventlogging_standin.h"
#include "platform/win_errors.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::eventlog {
namespace {

using platform::standin::EncodeEventLogRecord;
using platform::standin::EventDocument;
using platform::standin::EventFields;
using platform::standin::EventLogRecordFields;
using platform::standin::EventStore;
using platform::standin::MessageTable;
using platform::standin::StandinEventLoggingApi;

// Registry path of the event logs. A log name, a backslash and a source name are added to it for
// the key that the expected error texts mention.
constexpr std::string_view kSourcesKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

std::vector<std::uint8_t> Bytes(const EventLogRecordFields& fields) {
  std::vector<std::uint8_t> out;
  for (std::byte b : EncodeEventLogRecord(fields)) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Overwrites four bytes in little-endian order at a fixed place of an encoded record. The tests
// use 0 for the length, 4 for the signature, 36 for the string offset and 44 for the SID offset.
void PutU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Without a formatter no message is looked up, so both Message and RenderErr stay empty for a
// sound record.
Result<std::vector<Event>> Decode(const std::vector<std::uint8_t>& bytes,
                                  const RecordMessageFormatter& formatter = {}) {
  StringInserts inserts;
  return renderEvents(bytes, inserts, formatter, Diagnostics::Process());
}

// The user_sid bytes hold revision 1, one sub-authority, the six-byte authority 5 and the
// little-endian sub-authority 18, which together read S-1-5-18.
EventLogRecordFields SampleFields() {
  return EventLogRecordFields{.record_number = 42,
                              .time_generated = 1600000000,
                              .time_written = 1600000002,
                              .event_id = 0xC0000409,
                              .event_type = platform::kEventLogAuditFailure,
                              .event_category = 12,
                              .source_name = "MyApp",
                              .computer_name = "WS01",
                              .user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
                              .strings = {"disk", "C:"},
                              .data = {1, 2, 3}};
}

TEST(EventLoggingDecode, ARecordBecomesAnEvent) {
  auto events = Decode(Bytes(SampleFields()));
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  const Event& event = events->front();
  EXPECT_EQ(event.Provider.Name, "MyApp");
  // The 32-bit id 0xC0000409 is split in halves: the low one, 0x0409, is the event id 1033, and
  // the high one, 0xC000, holds the qualifiers.
  EXPECT_EQ(event.EventIdentifier.ID, 1033u);
  EXPECT_EQ(event.EventIdentifier.Qualifiers, 0xC000);
  EXPECT_EQ(event.LevelRaw, 16);
  EXPECT_EQ(event.Level, "Audit Failure");
  EXPECT_EQ(event.TaskRaw, 12);
  // The time comes from time_generated; time_written is two seconds later in the sample, so a
  // mix-up would show.
  EXPECT_EQ(event.TimeCreated.SystemTime, SystemTime(std::chrono::seconds(1600000000)));
  EXPECT_EQ(event.RecordID, 42u);
  EXPECT_EQ(event.Computer, "WS01");
  EXPECT_EQ(event.User.Identifier, "S-1-5-18");
  EXPECT_EQ(event.EventData.Pairs, (std::vector<KeyValue>{{"", "disk"}, {"", "C:"}}));
  EXPECT_TRUE(event.Message.empty());
  EXPECT_TRUE(event.RenderErr.empty());
}

TEST(EventLoggingDecode, ConsecutiveRecordsDecodeInOrder) {
  // The records lie one behind the other and differ in length, because each has one string more
  // than the one before. Decoding must step by each record's own length to find the next.
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t number : {7u, 8u, 9u}) {
    EventLogRecordFields fields = SampleFields();
    fields.record_number = number;
    fields.user_sid.clear();
    fields.strings.resize(number - 7);  // 0, 1 and 2 strings
    auto bytes = Bytes(fields);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  auto events = Decode(buffer);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*events)[i].RecordID, 7 + i);
    EXPECT_EQ((*events)[i].EventData.Pairs.size(), i);
    EXPECT_TRUE((*events)[i].User.Identifier.empty());
  }
}

TEST(EventLoggingDecode, EventTypeNames) {
  // Types without a name of their own, such as 3 and 32, give an empty text and no error.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {0, "Success"},       {1, "Error"},          {2, "Warning"}, {4, "Information"},
      {8, "Audit Success"}, {16, "Audit Failure"}, {3, ""},        {32, ""}};
  for (const auto& [type, name] : cases) EXPECT_EQ(EventTypeName(type), name) << type;
}

TEST(EventLoggingDecode, BrokenRecordsFailTheBufferNamingTheBadField) {
  const std::vector<std::uint8_t> good = Bytes(SampleFields());
  const auto length = static_cast<std::uint32_t>(good.size());
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  // Each row damages a fresh copy of a good record in one place. A length of 0 has to be refused,
  // since stepping on by it would not move forward, and 40 is refused because the fixed part alone
  // takes 56 bytes. These errors fail the whole buffer, unlike strings or a SID that cannot be
  // read.
  const Case cases[] = {
      {"length past the buffer", [&](auto& b) { PutU32(b, 0, length + 8); },
       fmt::format("Decoded EVENTLOGRECORD length ({}) is greater than the buffer length ({})", length + 8,
                   length)},
      {"signature", [](auto& b) { PutU32(b, 4, 0x12AB34CD); },
       "Buffer does not contain ELF_LOG_SIGNATURE. The data is invalid. Value is 12AB34CD"},
      {"string offset", [](auto& b) { PutU32(b, 36, 500); },
       fmt::format("StringOffset value (500) is invalid because it is greater than the Length ({})", length)},
      {"SID offset", [](auto& b) { PutU32(b, 44, 501); },
       fmt::format("UserSidOffset value (501) is invalid because it is greater than the Length ({})",
                   length)},
      {"length below the fixed part", [](auto& b) { PutU32(b, 0, 40); },
       "Decoded EVENTLOGRECORD length (40) is less than the size of its fixed part (56)"},
      {"zero length", [](auto& b) { PutU32(b, 0, 0); },
       "Decoded EVENTLOGRECORD length (0) is less than the size of its fixed part (56)"},
      {"trailing bytes",
       [](auto& b) {
         // The record in front is whole, but two bytes behind it cannot start another one, and the
         // buffer fails as a unit.
         b.insert(b.end(), {0, 0});
       },
       "Buffer holds 2 bytes behind its last record, too few for an EVENTLOGRECORD"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    auto events = Decode(bytes);
    ASSERT_FALSE(events) << c.name;
    EXPECT_EQ(events.error().Text(), c.error) << c.name;
  }
}

TEST(EventLoggingDecode, ASidOrStringsThatDoNotFitLeaveTheEventWithoutThem) {
  std::vector<std::uint8_t> bytes = Bytes(SampleFields());
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The sample SID is 12 bytes long, so starting 4 bytes before the end it would reach 8 bytes too
  // far. The offset itself lies inside the record, so the offset check passes.
  PutU32(bytes, 44, length - 4);  // the SID would reach past the record
  // Two strings more than the record has: the third starts beyond the record bytes.
  bytes[26] = 4;
  PutU32(bytes, 36, length - 2);  // the last two bytes of the trailing length: 00 00
  // The formatter must not run here: without the strings a message would be built from the wrong
  // inserts, so a call counts as a failure.
  auto events = Decode(bytes, [](const std::string&, std::uint32_t, StringInserts&) -> Result<std::string> {
    ADD_FAILURE() << "no message for a record whose strings cannot be read";
    return std::string();
  });
  ASSERT_TRUE(events) << events.error().Text();
  const Event& event = events->front();
  EXPECT_TRUE(event.User.Identifier.empty());
  EXPECT_TRUE(event.EventData.Pairs.empty());
  // The event is still returned, with the string error in RenderErr. The SID that does not fit
  // leaves only an empty identifier.
  EXPECT_TRUE(event.RenderErr.starts_with(
      fmt::format("Failed reading string number 3, offset={}, len(buffer)={}, record={{length:{} ",
                  length + 1, length, length)))
      << event.RenderErr;
}

TEST(EventLoggingDecode, ARecordWhoseStringsCannotBeReadIsReportedOnceAMinuteAndCounted) {
  EventLogRecordFields fields = SampleFields();
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t number : {7u, 8u, 9u}) {
    fields.record_number = number;
    std::vector<std::uint8_t> bytes = Bytes(fields);
    // Record 8 stays whole, which shows that decoding goes on behind a record with unreadable
    // strings.
    if (number != 8) {  // 7 and 9 claim two strings more than they hold
      bytes[26] = 4;
      PutU32(bytes, 36, static_cast<std::uint32_t>(bytes.size()) - 2);
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  testing::CapturedLog log;
  // This clock does not move during the test, so both failures fall into the same minute: two are
  // counted, but only the one for record 7 is logged.
  FakeClock clock;
  UndecodableWarnings warnings;
  UndecodableEvents undecodable("Application", &log.Log(), &clock, &warnings);
  StringInserts inserts;
  auto events = renderEvents(buffer, inserts, {}, Diagnostics::Process(), &undecodable);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);  // the other fields of a record stay good
  EXPECT_EQ(undecodable.Count(), 2u);
  EXPECT_EQ(log.Lines().Count("WARN"), 1);
  EXPECT_EQ(log.Lines().Count("channel Application: cannot decode record 7: Failed reading string number 3"),
            1)
      << log.Lines().Lines()[0];
}

TEST(EventLoggingDecode, InsertionPointersReachTheRecordTextsAndNullForTheRest) {
  EventLogRecordFields fields = SampleFields();
  // The record has 120 strings, but there are 99 insert entries, so the event and the formatter
  // both see s1 to s99.
  fields.strings = std::vector<std::string>(120, "");
  for (std::size_t i = 0; i < fields.strings.size(); ++i) fields.strings[i] = "s" + std::to_string(i + 1);
  const std::vector<std::uint8_t> bytes = Bytes(fields);
  StringInserts inserts;
  std::vector<std::string> seen;
  RecordMessageFormatter formatter = [&](const std::string&, std::uint32_t, StringInserts& given) {
    for (std::uintptr_t address : given.address()) {
      // Each address is read as zero-terminated UTF-16 text and copied at once, so nothing is read
      // through the addresses after the formatter returns. The copy into a narrow string works
      // because the texts are ASCII.
      std::u16string text(reinterpret_cast<const char16_t*>(address));
      seen.emplace_back(text.begin(), text.end());
    }
    return Result<std::string>("formatted");
  };
  auto events = renderEvents(bytes, inserts, formatter, Diagnostics::Process());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->front().EventData.Pairs.size(), 99u);
  EXPECT_EQ(events->front().EventData.Pairs.back().Value, "s99");
  EXPECT_EQ(events->front().Message, "formatted");
  ASSERT_EQ(seen.size(), 99u);
  EXPECT_EQ(seen.front(), "s1");
  EXPECT_EQ(seen.back(), "s99");

  // The next record has two strings: the entries behind them point at "(null)" again.
  fields.strings = {"a", "b"};
  // Without this the checks below would look at the first record's texts, as the formatter only
  // appends.
  seen.clear();
  // The same inserts object is used again on purpose. Its entries 2 to 98 were set for s3 to s99
  // and would give stale text, or point into memory already released, if they were not reset.
  ASSERT_TRUE(renderEvents(Bytes(fields), inserts, formatter, Diagnostics::Process()));
  EXPECT_EQ(seen[0], "a");
  EXPECT_EQ(seen[1], "b");
  EXPECT_EQ(seen[2], "(null)");
  EXPECT_EQ(seen[98], "(null)");
}

// ---- the reader over the stand-in ----

class EventLoggingReader : public ::testing::Test {
 protected:
  // The store that writes events and the API that reads them are opened on the same database file
  // in a new folder, so what a test writes is what the reader sees. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-legacy-").string());
    ASSERT_TRUE(made.has_value());
    folder_ = *made;
    auto store = EventStore::Open(folder_ / "events.db");
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    auto api = StandinEventLoggingApi::Open(folder_ / "events.db");
    ASSERT_TRUE(api) << api.error().Text();
    api_ = *api;
  }
  void TearDown() override {
    // The reader goes first so that it can close its handles before they are counted. The API and
    // the store are released next, before the folder with their database is removed.
    reader_.reset();
    // Setup may have stopped before the API was opened, and teardown still runs then.
    if (api_) {
      EXPECT_EQ(api_->OpenHandleCount(), 0u) << "handles left open";
    }
    api_.reset();
    store_.reset();
    quillon::testing::RemoveTree(folder_);
  }

  // Appends one event to Application and returns its record number, or 0 if the append failed. A
  // created_ns of 0 means the present time, so an event at the epoch itself cannot be asked for.
  std::uint64_t Write(std::uint32_t id, std::vector<std::string> strings = {}, std::string provider = "MyApp",
                      std::int64_t created_ns = 0) {
    EventFields fields;
    fields.channel = "Application";
    fields.provider = std::move(provider);
    fields.event_id = id;
    fields.level = 2;
    fields.computer = "WS01";
    fields.time_created_ns =
        created_ns != 0 ? created_ns : SystemClock::Instance().Now().time_since_epoch().count();
    for (std::string& text : strings) fields.data.emplace_back("", std::move(text));
    std::vector<EventDocument> events;
    events.push_back(EventDocument::Build(fields));
    auto ids = store_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }
  // Records 101 to 150 in Application.
  void WriteRecords101To150() {
    // Clearing the log removes records 1 to 100 but does not restart the numbering, so the next 50
    // become 101 to 150.
    for (int i = 0; i < 100; ++i) Write(1);
    ASSERT_TRUE(store_->ClearChannel("Application"));
    for (int i = 0; i < 50; ++i) Write(2);
  }

  std::filesystem::path MessageFile(const MessageTable& table, const std::string& name) {
    std::filesystem::path path = folder_ / name;
    EXPECT_TRUE(platform::standin::WriteMessageFile(path, table));
    return path;
  }
  void RegisterSource(const std::string& source, std::optional<std::string> files) {
    ASSERT_TRUE(platform::standin::RegisterEventSource(folder_ / "events.db", "Application", source, files));
  }

  // Makes a new reader and drops the one before it, so a reference from an earlier call is no
  // longer valid afterwards.
  eventLogging& Reader(ConfigTree tree = {{"name", "Application"}}) {
    auto reader = newEventLogging(tree, EventLoggingEnv{.api = api_, .clock = &clock_});
    EXPECT_TRUE(reader) << reader.error().Text();
    reader_ = *std::move(reader);
    return *reader_;
  }
  // Makes a single Read call and returns its batch; it does not loop to the end of the log. A
  // failed read is recorded as a test failure and gives an empty list.
  std::vector<Record> ReadAll(eventLogging& reader) {
    auto records = reader.Read();
    EXPECT_TRUE(records) << records.error().Text();
    return records ? *std::move(records) : std::vector<Record>{};
  }
  static std::vector<std::uint64_t> Numbers(const std::vector<Record>& records) {
    std::vector<std::uint64_t> numbers;
    for (const Record& record : records) numbers.push_back(record.RecordID);
    return numbers;
  }
  // Both ends are included: Range(101, 150) holds 50 numbers.
  static std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  }

  std::filesystem::path folder_;
  std::unique_ptr<EventStore> store_;
  std::shared_ptr<StandinEventLoggingApi> api_;
  // Starts at the real present time because Write stamps events from the system clock, and the age
  // limit compares the two.
  FakeClock clock_{SystemClock::Instance().Now()};
  std::unique_ptr<eventLogging> reader_;
};

TEST_F(EventLoggingReader, OpenStartsInsideTheLogsRecordRange) {
  WriteRecords101To150();
  // The log holds 101 to 150. Position 0 starts at the oldest record and 120 resumes behind it,
  // with the first record read being skipped. At 150 there is nothing left to return. 151 lies
  // outside the range, so reading starts over at 101 and keeps that record.
  struct Case {
    std::uint64_t open_at;
    std::uint32_t record_number;
    bool ignore_first;
    std::vector<std::uint64_t> first_read;
  } cases[] = {
      {0, 101, false, Range(101, 150)},   // a fresh reader starts at the oldest record, keeping it
      {120, 120, true, Range(121, 150)},  // a record read before is not read again
      {150, 150, true, {}},
      {151, 101, false, Range(101, 150)},
      {(1ULL << 32) + 120, 120, true, Range(121, 150)},  // taken as a 32-bit number
  };
  for (const Case& c : cases) {
    eventLogging& reader = Reader();
    ASSERT_TRUE(reader.Open(EventLogState{.Name = "Application", .RecordNumber = c.open_at}));
    EXPECT_EQ(reader.RecordNumber(), c.record_number) << c.open_at;
    EXPECT_TRUE(reader.Seek()) << c.open_at;
    EXPECT_EQ(reader.IgnoreFirst(), c.ignore_first) << c.open_at;
    auto records = ReadAll(reader);
    EXPECT_EQ(Numbers(records), c.first_read) << c.open_at;
    EXPECT_TRUE(reader.Close());
  }
}

TEST_F(EventLoggingReader, RecordsCarryTheLogAndTheirPosition) {
  const std::uint64_t number = Write(1000, {"a"});
  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  auto records = ReadAll(reader);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].API, "eventlogging");
  EXPECT_EQ(records[0].Channel, "Application");
  EXPECT_EQ(records[0].Level, "Error");
  EXPECT_TRUE(records[0].XML.empty());
  EXPECT_EQ(records[0].Offset.Name, "Application");
  // The offset holds the log name and the record number, the same two values that Open takes in
  // its state to resume.
  EXPECT_EQ(records[0].Offset.RecordNumber, number);
  EXPECT_EQ(records[0].Offset.Timestamp, records[0].TimeCreated.SystemTime);
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, AnEmptyLogStartsWithoutSeeking) {
  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  // With no records there is no oldest one to start from, so the position stays 0 and nothing is
  // sought or skipped.
  EXPECT_EQ(reader.RecordNumber(), 0u);
  EXPECT_FALSE(reader.Seek());
  EXPECT_FALSE(reader.IgnoreFirst());
  EXPECT_TRUE(ReadAll(reader).empty());
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, AChangedOrCorruptLogIsReopenedBehindTheLastRecordRead) {
  WriteRecords101To150();
  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  EXPECT_EQ(Numbers(ReadAll(reader)), Range(101, 150));
  for (std::uint32_t code : {platform::kErrorEventlogFileChanged, platform::kErrorEventlogFileCorrupt}) {
    // The records written here are 151 and 152 in the first round and 153 and 154 in the second.
    // The failing read is followed by a re-open behind the last record returned, so none is
    // repeated or lost.
    const std::uint64_t first = Write(3);
    const std::uint64_t second = Write(3);
    api_->InjectReadFailure("Application", code);
    // The read that meets the failure re-opens and goes on after the last record it returned.
    EXPECT_EQ(Numbers(ReadAll(reader)), (std::vector<std::uint64_t>{first, second})) << code;
  }
  // A log cleared under the reader: the records it had not read yet are gone, and it goes on with
  // what the log holds now.
  Write(4);
  ASSERT_TRUE(store_->ClearChannel("Application"));
  // The last record read was 154. Record 155 was cleared before it was read and this one is 156,
  // so the old position is no longer in the log and reading goes on from its oldest record.
  const std::uint64_t after_clear = Write(5);
  EXPECT_EQ(Numbers(ReadAll(reader)), (std::vector<std::uint64_t>{after_clear}));
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, AFailedReopenLeavesTheFirstFailureAndAnEmptyBatch) {
  Write(1);
  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  ASSERT_EQ(ReadAll(reader).size(), 1u);
  // The failure outlasts the re-open: both reads fail, and the batch is empty without an error.
  api_->InjectReadFailure("Application", platform::kErrorEventlogFileCorrupt, 2);
  auto records = reader.Read();
  ASSERT_TRUE(records) << records.error().Text();
  EXPECT_TRUE(records->empty());
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, OtherReadFailuresAreReturned) {
  Write(1);
  // A buffer of 60 bytes has room for the 56 bytes of the fixed part but not for the names behind
  // it, so even the smallest read fails and reports the size it needs.
  eventLogging& reader = Reader({{"name", "Application"}, {"read_buffer_size", 60}});
  ASSERT_TRUE(reader.Open({}));
  auto small = reader.Read();
  ASSERT_FALSE(small);
  const auto* needed = small.error().Find<InsufficientBufferError>();
  ASSERT_NE(needed, nullptr);
  EXPECT_GT(needed->RequiredSize, 60u);
  EXPECT_EQ(small.error().Text(), platform::WinErrorText(platform::kErrorInsufficientBuffer));

  // Access denied is not one of the two codes that lead to a re-open, so it reaches the caller
  // with its system code.
  api_->InjectReadFailure("Application", platform::kErrorAccessDenied);
  auto denied = reader.Read();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().SystemCode(), platform::kErrorAccessDenied);
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, AnIdleLogParksTheReaderUntilAWriteOrClose) {
  Write(1);
  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  ASSERT_EQ(ReadAll(reader).size(), 1u);
  // This first empty read matters: only the read after it waits.
  EXPECT_TRUE(ReadAll(reader).empty());  // the end of the log: at once

  // The next Read waits; it reads again only once the log changes. (The message-files cache's
  // cleaning task sleeps on the same clock: two sleepers mean the reader waits too.)
  std::vector<Record> woken;
  std::thread waiting([&] { woken = ReadAll(reader); });
  clock_.AwaitSleepers(2);
  // The write comes after the reader is known to wait, so the batch shows that the change woke it.
  // The join must come before woken is read, since the other thread fills it.
  const std::uint64_t later = Write(2);
  waiting.join();
  EXPECT_EQ(Numbers(woken), (std::vector<std::uint64_t>{later}));

  // Without a notification the reader looks again after its poll interval.
  EXPECT_TRUE(ReadAll(reader).empty());
  // A batch with records had come in between, so one empty read was needed again before this one
  // waits.
  std::vector<Record> polled;
  std::thread polling([&] { polled = ReadAll(reader); });
  clock_.AwaitSleepers(2);
  // Nothing was written, so the wait ends by time alone and the read returns an empty batch.
  clock_.Advance(kIdlePollInterval);
  polling.join();
  EXPECT_TRUE(polled.empty());

  // Close wakes a waiting Read, and a closed reader returns at once.
  std::thread closing([&] { EXPECT_TRUE(ReadAll(reader).empty()); });
  // The polled read was itself empty, so this one waits without another read in between. Close is
  // then called from this thread while Read is still waiting on the other.
  clock_.AwaitSleepers(2);
  EXPECT_TRUE(reader.Close());
  closing.join();
  EXPECT_TRUE(ReadAll(reader).empty());
}

// The age limit is measured once, when the reader opens, so a backlog read later is not cut short;
// a record to resume from replaces it: every record after that one is read, whatever its age.
TEST_F(EventLoggingReader, IgnoreOlderDropsRecordsCreatedBeforeTheOpenOnlyWithoutAResumePoint) {
  const std::int64_t now = clock_.Now().time_since_epoch().count();
  const auto ago = [&](std::chrono::nanoseconds age) { return now - age.count(); };
  // The ages do not follow the record numbers: the last record written is the oldest at three
  // hours, so the test can tell a filter by age from one by position.
  const std::uint64_t first = Write(1, {}, "MyApp", ago(std::chrono::hours(2)));
  const std::uint64_t recent = Write(2, {}, "MyApp", ago(std::chrono::minutes(5)));
  const std::uint64_t late = Write(3, {}, "MyApp", ago(std::chrono::hours(3)));

  eventLogging& looking_back = Reader({{"name", "Application"}, {"ignore_older", "1h"}});
  ASSERT_TRUE(looking_back.Open({}));
  clock_.Advance(std::chrono::hours(2));  // a slow start: the window stays where it was at the open
  // The window starts one hour before the open. The recent record was 5 minutes old then but is 2
  // h 5 min old by now, so it would be dropped if the limit were measured at the read.
  EXPECT_EQ(Numbers(ReadAll(looking_back)), (std::vector<std::uint64_t>{recent}));
  EXPECT_TRUE(looking_back.Close());

  // The state given to Open is empty, so the position comes from record_id. Reading starts behind
  // that record and also returns the one that is three hours old.
  eventLogging& resuming = Reader({{"name", "Application"}, {"ignore_older", "1h"}, {"record_id", first}});
  ASSERT_TRUE(resuming.Open({}));
  EXPECT_EQ(Numbers(ReadAll(resuming)), (std::vector<std::uint64_t>{recent, late}));
  EXPECT_TRUE(resuming.Close());
}

TEST_F(EventLoggingReader, MessagesComeFromTheSourcesMessageFiles) {
  // Builds "%1 %2 ... %99", one placeholder for each of the 99 inserts.
  std::string hundred = "%1";
  for (int i = 2; i <= 99; ++i) hundred += " %" + std::to_string(i);
  const auto app = MessageFile({{1000, "Disk %1 is %2."}, {1001, "%1 then %3"}, {1002, hundred}}, "app.qmt");
  // The value lists files separated by semicolons. The first gives no message, and that must not
  // hide the text found in the second.
  RegisterSource("MyApp", "%MESSAGE_DIR%/nothing.qmt;" + app.string());
  std::vector<std::string> many;
  for (int i = 1; i <= 120; ++i) many.push_back("s" + std::to_string(i));
  // The records cover, in order, a plain message, a placeholder without a string, more strings
  // than inserts, an id without text, and a source that is not registered.
  Write(1000, {"C:", "full"});
  Write(1001, {"first", "second"});
  Write(1002, many);
  Write(1003, {"x"});
  Write(1000, {"y"}, "NoSource");

  eventLogging& reader = Reader();
  ASSERT_TRUE(reader.Open({}));
  auto records = ReadAll(reader);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].Message, "Disk C: is full.");
  EXPECT_TRUE(records[0].RenderErr.empty());
  // The record has two strings, so %3 takes the "(null)" that fills the unused inserts.
  EXPECT_EQ(records[1].Message, "first then (null)");
  ASSERT_EQ(records[2].EventData.Pairs.size(), 99u);
  EXPECT_TRUE(records[2].Message.starts_with("s1 s2 "));
  EXPECT_TRUE(records[2].Message.ends_with(" s98 s99"));
  EXPECT_TRUE(records[3].Message.empty());
  EXPECT_EQ(records[3].RenderErr,
            "The system cannot find message text for message number 1003 in the message file for " +
                app.string() + ".");
  EXPECT_EQ(records[3].RenderErrorCode, platform::kErrorMrMidNotFound);
  EXPECT_TRUE(records[4].Message.empty());
  // A missing source key costs only the message: the error goes into RenderErr and the event keeps
  // its strings.
  EXPECT_EQ(records[4].RenderErr,
            std::string("Failed to open HKLM\\") + std::string(kSourcesKey) + "Application\\NoSource");
  EXPECT_EQ(records[4].EventData.Pairs, (std::vector<KeyValue>{{"", "y"}}));
  EXPECT_TRUE(reader.Close());
}

TEST_F(EventLoggingReader, FormattingRulesOverSeveralFiles) {
  const auto a = MessageFile({{1, "from a"}}, "a.qmt");
  const auto b = MessageFile({{1, "from b"}}, "b.qmt");
  const auto none = MessageFile({{2, "other"}}, "none.qmt");
  const std::string missing = (folder_ / "missing.qmt").string();
  struct Case {
    std::optional<std::string> files;  // the EventMessageFile value; nullopt for none
    std::string message;
    std::string error;
    // Left at 0 for an error that carries no system code, which is how the comparison below reads
    // such an error.
    std::uint32_t code = 0;
  };
  const std::string key = std::string(kSourcesKey) + "Application\\Src";
  // A text found in any file beats the errors of the others. With no text at all, the error of the
  // last file tried is returned, so swapping the missing file and the one without the message
  // changes the result.
  const Case cases[] = {
      {a.string() + ";" + b.string(), "from b", ""},  // every file is tried; the last text wins
      {b.string() + ";" + none.string(), "from b", ""},
      {missing + ";" + none.string(), "",
       "The system cannot find message text for message number 1 in the message file for " + none.string() +
           ".",
       platform::kErrorMrMidNotFound},
      {none.string() + ";" + missing, "", "The specified module could not be found.",
       platform::kErrorModNotFound},
      {missing, "", "The specified module could not be found.", platform::kErrorModNotFound},
      {std::nullopt, "",
       "Failed querying EventMessageFile from HKLM\\" + key + ". " +
           platform::WinErrorText(platform::kErrorFileNotFound)},
  };
  for (const Case& c : cases) {
    RegisterSource("Src", c.files);
    // Each row gets a new reader because loaded message files are cached by source, and an old
    // reader could go on using the files of the row before.
    eventLogging& reader = Reader();
    StringInserts inserts;
    // The formatter is called without Open, since looking up message files needs only the log's
    // name and the source.
    auto message = reader.FormatRecordMessage("Src", 1, inserts);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << message.error().Text();
      EXPECT_EQ(*message, c.message) << c.files.value_or("");
    } else {
      ASSERT_FALSE(message) << c.files.value_or("");
      EXPECT_EQ(message.error().Text(), c.error);
      EXPECT_EQ(message.error().SystemCode().value_or(0), c.code) << c.files.value_or("");
    }
    reader_.reset();
  }
}

TEST_F(EventLoggingReader, AMessageLargerThanTheFormatBufferIsARenderError) {
  RegisterSource("MyApp", MessageFile({{1000, "a message of some length"}}, "app.qmt").string());
  Write(1000);
  // The message has 24 characters, more than a format buffer of size 16 can take. The record is
  // still returned, with the failure in RenderErr and its code.
  eventLogging& reader = Reader({{"name", "Application"}, {"format_buffer_size", 16}});
  ASSERT_TRUE(reader.Open({}));
  auto records = ReadAll(reader);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Message.empty());
  EXPECT_EQ(records[0].RenderErr, platform::WinErrorText(platform::kErrorInsufficientBuffer));
  EXPECT_EQ(records[0].RenderErrorCode, platform::kErrorInsufficientBuffer);
  EXPECT_TRUE(reader.Close());
}

TEST(EventLoggingConfiguration, KeysAndLimits) {
  struct Case {
    ConfigTree tree;
    std::string error;
  };
  // The refused sizes are one above the defaults checked below: 524288 against 524287, and 65537
  // against 65536. Bad values fail while the config is unpacked, whereas an unknown key gets an
  // error that lists the valid ones.
  const Case cases[] = {
      {{{"name", "Application"}, {"record_id", 12}, {"ignore_older", "2h"}}, ""},
      {{{"name", "Application"}, {"read_buffer_size", 524288}},
       "Failed unpacking config. 1 error: 'read_buffer_size' must be less than 524287 bytes accessing "
       "config"},
      {{{"name", "Application"}, {"format_buffer_size", 65537}},
       "Failed unpacking config. 1 error: 'format_buffer_size' must be less than 65536 bytes accessing "
       "config"},
      {{{"name", ""}}, "Failed unpacking config. 1 error: event log is missing a 'name' accessing config"},
      {{{"name", "Application"}, {"batch_read_size", 10}},
       "1 error: Invalid event log key 'batch_read_size' found. Valid keys are api, fields, "
       "fields_under_root, "
       "format_buffer_size, ignore_older, name, processors, read_buffer_size, record_id, tags"},
  };
  for (const Case& c : cases) {
    auto config = PrepareEventLogging(c.tree);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Text();
      // Only the first row gets here. It sets the age limit but no sizes, so the two values behind
      // it are the defaults.
      EXPECT_EQ(config->IgnoreOlder, std::chrono::hours(2));
      EXPECT_EQ(config->ReadBufferSize, 524287u);
      EXPECT_EQ(config->FormatBufferSize, 65536u);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillon::eventlog
