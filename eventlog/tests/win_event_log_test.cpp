// The Windows Event Log reader against the event log stand-in.
#include "eventlog/win_event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "eventlog/event_xml.h"
#include "eventlog/tests/reader_test_support.h"
#include "platform/standin/accounts_standin.h"
#include "platform/win_errors.h"

namespace quillon::eventlog {
namespace {

using platform::standin::EventDocument;
using platform::standin::EventFields;
using platform::standin::Publisher;
using namespace std::chrono_literals;

constexpr std::int64_t kBaseTimeNs = 1'765'000'000'000'000'000;  // December 2025

class WinEventLogTest : public testing::ScratchEventLog {
 protected:
  // The provider name context is opened through the watched API before the handle count is taken.
  // It is thus part of the baseline, and a reader that has released everything brings the count
  // back to exactly this number.
  void SetUp() override {
    ScratchEventLog::SetUp();
    const std::string paths[] = {std::string(kProviderNamePath)};
    auto context = api_->CreateRenderContext(paths, platform::kEvtRenderContextValues);
    ASSERT_TRUE(context) << context.error().Text();
    context_ = *context;
    diagnostics_ = std::make_unique<Diagnostics>(log_.Log(), /*detail=*/true);
    baseline_handles_ = standin_->OpenHandleCount();
  }
  void TearDown() override {
    // api_ is null when the base SetUp failed early. The context has to be closed before the base
    // class lets go of the API.
    if (api_) (void)api_->Close(context_);
    ScratchEventLog::TearDown();
  }

  // The clock and diagnostics are plain pointers into the fixture, so a reader must not outlive
  // it. Without an account lookup, tests that need account names put in their own.
  WinEventLogEnv Env() {
    return WinEventLogEnv{.api = api_,
                          .providerNameContext = context_,
                          .accounts = nullptr,
                          .clock = &clock_,
                          .diagnostics = diagnostics_.get()};
  }

  // Makes a reader without opening it. On failure the test is marked as failed and null comes
  // back, which is why callers assert on the result.
  std::unique_ptr<winEventLog> Reader(ConfigTree tree) {
    auto reader = newWinEventLog(tree, Env());
    EXPECT_TRUE(reader) << reader.error().Text();
    return reader ? *std::move(reader) : nullptr;
  }

  // Opens with an empty state, so the place to start comes from the configuration, such as
  // record_id. If Open fails the reader is still returned, with the failure noted.
  std::unique_ptr<winEventLog> OpenReader(ConfigTree tree) {
    auto reader = Reader(std::move(tree));
    if (reader) {
      auto opened = reader->Open(EventLogState{});
      EXPECT_TRUE(opened) << opened.error().Text();
    }
    return reader;
  }

  // Fills in what a test left out. Each event without a time gets one a second after the previous
  // such event, so times rise in the order of writing. Returns the record id given by the store,
  // or 0 on failure.
  std::uint64_t Write(EventFields fields) {
    if (fields.channel.empty()) fields.channel = "Application";
    if (fields.time_created_ns == 0) fields.time_created_ns = kBaseTimeNs + next_second_++ * 1'000'000'000;
    if (fields.computer.empty()) fields.computer = "host";
    std::vector<EventDocument> events;
    events.push_back(EventDocument::Build(fields));
    auto ids = writer_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }

  std::uint64_t Write(std::string provider, std::uint32_t id, std::uint8_t level = 4,
                      std::vector<std::pair<std::string, std::string>> data = {}) {
    return Write(EventFields{
        .provider = std::move(provider), .event_id = id, .level = level, .data = std::move(data)});
  }

  // For events the field form cannot describe, such as a time without a SystemTime. The text must
  // still be one that EventDocument accepts; worse damage is done with ReplaceStoredXml.
  std::uint64_t WriteXml(const std::string& xml) {
    auto document = EventDocument::Parse(xml);
    EXPECT_TRUE(document) << document.error().Text();
    std::vector<EventDocument> events;
    events.push_back(*std::move(document));
    auto ids = writer_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }

  void PutPublisher(Publisher publisher) { ASSERT_TRUE(writer_->PutPublisher(publisher)); }

  // Reads until `count` records have come (a Read may also come back empty after a wake-up). Should
  // they never come, a watchdog closes the reader after a while so the test fails instead of hanging.
  std::vector<Record> ReadN(winEventLog& reader, std::size_t count) {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    // Read can block without end, and only another thread can end that. Closing the reader makes
    // the waiting Read return an empty batch, which the loop below recognises.
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done_cv.wait_for(lock, 30s, [&] { return done; })) {
        ADD_FAILURE() << "fewer events than expected";
        (void)reader.Close();
      }
    });
    std::vector<Record> all;
    while (all.size() < count) {
      auto batch = reader.Read();
      EXPECT_TRUE(batch) << batch.error().Text();
      if (!batch) break;
      // An empty batch alone is just a wake-up and means reading on. With the signal event gone
      // the reader is closed and nothing more will come.
      if (batch->empty() && reader.SignalEvent().expired()) break;  // closed by the watchdog
      // Whole batches are taken over, so more than `count` records can gather; the check at the
      // end then fails, which catches repeated or unselected events.
      for (Record& record : *batch) all.push_back(std::move(record));
    }
    {
      // Set under the mutex, so the watchdog cannot check the flag, find it false and then sleep
      // through the notification.
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
    // Each way out of the loop passes here. A thread destroyed without being joined would end the
    // whole program, and the watchdog uses the locals of this function.
    watchdog.join();
    EXPECT_EQ(all.size(), count);
    return all;
  }

  static std::vector<std::uint64_t> RecordIds(const std::vector<Record>& records) {
    std::vector<std::uint64_t> ids;
    for (const Record& record : records) ids.push_back(record.RecordID);
    return ids;
  }

  // Declared before diagnostics_, which writes to this log and is therefore destroyed first.
  testing::CapturedLog log_;
  std::unique_ptr<Diagnostics> diagnostics_;
  // Stands still until a test advances it, so time limits are crossed on purpose only.
  FakeClock clock_;
  platform::EvtHandle context_ = platform::kNoEvtHandle;
  std::size_t baseline_handles_ = 0;
  std::int64_t next_second_ = 0;
};

// The stand-in signals a subscription when it finds ready events; the first Read of a fresh reader
// may find them before or after that, so every test reads until nothing is left.

TEST_F(WinEventLogTest, StartsBehindRecordIdAndReturnsTheSelectedEventsInOrder) {
  // A new store numbers its records from 1, so of the eight events 2, 4, 6 and 8 are errors and 4,
  // 6 and 8 lie behind record 3.
  std::vector<std::uint64_t> selected_after_3;
  for (int i = 1; i <= 8; ++i) {
    std::uint8_t level = i % 2 == 0 ? 2 : 4;  // even records are errors
    std::uint64_t id = Write("Service Control Manager", 7000 + i, level);
    if (level == 2 && id > 3) selected_after_3.push_back(id);
  }
  // record_id names the last record already handled, so reading starts with the one after it,
  // while the level filter applies as well.
  auto reader = OpenReader({{"name", "Application"}, {"record_id", 3}, {"level", "error"}});
  ASSERT_TRUE(reader);
  std::vector<Record> records = ReadN(*reader, selected_after_3.size());
  EXPECT_EQ(RecordIds(records), selected_after_3);
  ASSERT_FALSE(records.empty());
  const Record& last = records.back();
  EXPECT_EQ(last.API, "wineventlog");
  EXPECT_EQ(last.Offset.Name, "Application");
  // The offset is what a later run resumes from, so its number, time and bookmark must all belong
  // to this very record.
  EXPECT_EQ(last.Offset.RecordNumber, last.RecordID);
  EXPECT_EQ(last.Offset.Timestamp, last.TimeCreated.SystemTime);
  EXPECT_NE(last.TimeCreated.SystemTime, kZeroTime);
  EXPECT_NE(last.Offset.Bookmark.find("RecordId='" + std::to_string(last.RecordID) + "'"), std::string::npos)
      << last.Offset.Bookmark;
  // The reader's own position equals the offset of the last record it returned.
  EXPECT_EQ(reader->LastRead(), last.Offset);
  EXPECT_EQ(last.Level, "Error");  // no publisher: the level's standard name
  EXPECT_TRUE(reader->Close());

  // Without a record_id the subscription starts at the beginning of the channel.
  auto from_start = OpenReader({{"name", "Application"}});
  EXPECT_EQ(ReadN(*from_start, 8).size(), 8u);
}

TEST_F(WinEventLogTest, ALargeEventGrowsTheRenderBufferWhichLaterEventsReuse) {
  const std::string big(10'000, 'x');  // about 20 000 bytes of UTF-16
  // The first event is larger than the second, so a buffer grown for the first also holds the
  // second, and a single growth is expected.
  Write("Big", 1, 4, {{"Payload", big}});
  Write("Big", 2, 4, {{"Payload", std::string(9'000, 'y')}});
  Write("Small", 3);
  // Plain XML rendering, so no message lookup takes part in the buffer sizes.
  auto reader = OpenReader({{"name", "Application"}, {"forwarded", true}});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->RenderBufferSize(), kInitialRenderBufferSize);

  std::vector<Record> records = ReadN(*reader, 3);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[0].EventData.Pairs.size(), 1u);
  EXPECT_EQ(records[0].EventData.Pairs[0].Value, big);
  EXPECT_EQ(records[1].EventData.Pairs[0].Value.size(), 9'000u);
  EXPECT_EQ(records[2].Provider.Name, "Small");

  // The buffer has exactly the size the first big event asked for, and kept it.
  std::vector<std::byte> none;
  auto query =
      standin_->Query("Application", "Event/System[EventRecordID=1]", platform::kEvtQueryChannelPath);
  ASSERT_TRUE(query);
  std::vector<platform::EvtHandle> handle(1);
  ASSERT_TRUE(standin_->Next(*query, handle, 0, 0));
  auto asked = standin_->Render(platform::kNoEvtHandle, handle[0], platform::kEvtRenderEventXml, none);
  ASSERT_FALSE(asked);
  const auto* needed = asked.error().Find<platform::BufferTooSmall>();
  ASSERT_NE(needed, nullptr);
  EXPECT_GT(needed->Needed(), kInitialRenderBufferSize);
  EXPECT_EQ(reader->RenderBufferSize(), needed->Needed());
  // The first count ties the growth to that size, the second shows that there was no other growth.
  EXPECT_EQ(log_.Lines().Count("Increasing render buffer size to " + std::to_string(needed->Needed())), 1);
  EXPECT_EQ(log_.Lines().Count("Increasing render buffer size"), 1);
  (void)standin_->Close(handle[0]);
  (void)standin_->Close(*query);
}

TEST_F(WinEventLogTest, AnUndecodableEventInTheMiddleOfABatchIsDroppedAndTheOthersReturned) {
  Write("First", 1);
  // Decodable for the event log, not for the reader: a RawTime without a SystemTime.
  WriteXml(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Broken'/>"
      "<EventID>2</EventID><Level>4</Level><TimeCreated RawTime='5'/><EventRecordID>0</EventRecordID>"
      "<Channel>Application</Channel><Computer>host</Computer></System></Event>");
  Write("Third", 3);
  // Events are rendered along two paths, as plain XML or with their messages, and both have to get
  // past the broken event.
  for (bool forwarded : {true, false}) {
    SCOPED_TRACE(forwarded ? "plain XML" : "message rendering");
    auto reader = OpenReader({{"name", "Application"}, {"forwarded", forwarded}});
    ASSERT_TRUE(reader);
    std::vector<Record> records = ReadN(*reader, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Provider.Name, "First");
    EXPECT_EQ(records[1].Provider.Name, "Third");
    // The dropped event still moved the position? No: the position is that of the last record returned.
    EXPECT_EQ(reader->LastRead().RecordNumber, 3u);
  }
  // One line from each of the two readers.
  EXPECT_EQ(log_.Lines().Count("Dropping event. Failed to unmarshal XML="), 2);
}

// A stored event whose text cannot be decoded is skipped: counted, one WARN line per channel and
// minute with its record id and the reason, and the events behind it still arrive.
TEST_F(WinEventLogTest, UndecodableEventsAreCountedAndReportedOncePerChannelAndMinute) {
  struct Case {
    std::string name;
    std::string xml;  // "{}" stands for the record id
  };
  // The beginning of a well-formed event, left open so that a case can put its own damage behind
  // it.
  const std::string system =
      "<System><Provider Name='Broken'/><EventID>2</EventID><EventRecordID>{}</EventRecordID>"
      "<Channel>Application</Channel><Computer>host</Computer>";
  const Case cases[] = {
      {"invalid XML", "<Event><System><EventRecordID>{}</EventRecordID></Sys"},
      {"empty", ""},
      {"another shape", "<Other><EventRecordID>{}</EventRecordID></Other>"},
      {"a NUL", "<Event>" + system + "</System><EventData><Data>a" + std::string(1, '\0') +
                    "b</Data></EventData></Event>"},
      {"a bad time", "<Event>" + system + "<TimeCreated SystemTime='yesterday'/></System></Event>"},
  };
  // The store keeps the events of earlier cases, so each reader starts behind the last record
  // written so far and meets only its own broken event.
  std::uint64_t last = 0;  // each case reads behind what the earlier ones wrote
  for (bool forwarded : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (forwarded ? ", plain XML" : ", message rendering"));
      // A new log and new warning state for each case, so the counts below start from zero and no
      // earlier warning holds back the first line.
      testing::CapturedLog process_log;
      UndecodableWarnings warnings;
      WinEventLogEnv env = Env();
      env.log = &process_log.Log();
      env.undecodableWarnings = &warnings;
      auto tree = ConfigTree::FromMap({{"name", "Application"}, {"forwarded", forwarded}, {"record_id", last}});
      ASSERT_TRUE(tree) << tree.error().Text();
      auto made = newWinEventLog(*tree, env);
      ASSERT_TRUE(made) << made.error().Text();
      std::unique_ptr<winEventLog> reader = *std::move(made);
      ASSERT_TRUE(reader->Open(EventLogState{}));

      // A valid event goes in first and its stored text is then replaced, since Write can only
      // store events that were built properly. The damage must be in place before ReadN fetches
      // the event.
      const std::uint64_t broken = Write("Placeholder", 2);
      ReplaceStoredXml("Application", broken, fmt::format(fmt::runtime(c.xml), broken));
      const std::uint64_t good = Write("Good", 3);
      std::vector<Record> records = ReadN(*reader, 1);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].RecordID, good);
      EXPECT_EQ(reader->UndecodableCount(), 1u);
      const std::string warning = "channel Application: cannot decode record ";
      // Asserted, because the failure message further down reads the first captured line.
      ASSERT_EQ(process_log.Lines().Count(warning), 1);
      EXPECT_EQ(process_log.Lines().Count("WARN"), 1);
      EXPECT_EQ(process_log.Lines().Count("(1 so far)"), 1);
      // The empty text holds no record id, so the number cannot be demanded there. For the others
      // it is checked on the plain XML path only.
      const bool record_known = c.xml.find("EventRecordID") != std::string::npos;
      if (record_known && forwarded) {
        EXPECT_EQ(process_log.Lines().Count(warning + std::to_string(broken) + ": "), 1)
            << process_log.Lines().Lines()[0];
      }

      // A second one within the minute is counted without a line; after the minute the next one
      // has a line again that tells of the one in between.
      ReplaceStoredXml("Application", Write("Placeholder", 2), fmt::format(fmt::runtime(c.xml), 0));
      Write("Good", 3);
      EXPECT_EQ(ReadN(*reader, 1).size(), 1u);
      // The count goes up although the line is held back.
      EXPECT_EQ(reader->UndecodableCount(), 2u);
      EXPECT_EQ(process_log.Lines().Count(warning), 1);
      // One second past the minute, which ends the silence for this channel.
      clock_.Advance(61s);
      ReplaceStoredXml("Application", Write("Placeholder", 2), fmt::format(fmt::runtime(c.xml), 0));
      // The next case reads from behind this record.
      last = Write("Good", 3);
      EXPECT_EQ(ReadN(*reader, 1).size(), 1u);
      EXPECT_EQ(reader->UndecodableCount(), 3u);
      EXPECT_EQ(process_log.Lines().Count(warning), 2);
      // The first event had a line, the second was silent and the third has a line again: three in
      // total, one of them not reported before.
      EXPECT_EQ(process_log.Lines().Count("(3 so far, 1 more since the last line)"), 1);
      (void)reader->Close();
    }
  }
}

TEST_F(WinEventLogTest, AnEventWhoseRenderingFailsIsDroppedWithTheRenderingError) {
  Write("First", 1);
  std::uint64_t broken = Write("Second", 2);
  Write("Third", 3);
  // The stored text stays intact; only rendering this one record fails, with the given system
  // error.
  standin_->InjectRenderFailure("Application", broken, platform::kErrorInvalidData);
  for (bool forwarded : {true, false}) {
    SCOPED_TRACE(forwarded ? "plain XML" : "message rendering");
    auto reader = OpenReader({{"name", "Application"}, {"forwarded", forwarded}});
    ASSERT_TRUE(reader);
    // Both paths skip record 2 and go on with record 3.
    EXPECT_EQ(RecordIds(ReadN(*reader, 2)), (std::vector<std::uint64_t>{1, 3}));
  }
  // The first count has one line for each path. The second is 1 because only the path that renders
  // messages asks for the provider name first and fails there.
  EXPECT_EQ(log_.Lines().Count("WinEventLog[Application] Dropping event with rendering error. "), 2);
  EXPECT_EQ(
      log_.Lines().Count("evtRenderProviderName " + platform::WinErrorText(platform::kErrorInvalidData)), 1);
}

TEST_F(WinEventLogTest, WithoutTheProviderNameContextTheMessagePathDropsEveryEvent) {
  Write("Any", 1);
  WinEventLogEnv env = Env();
  // The message path needs this context to learn whose metadata to use, so without it no event can
  // be rendered.
  env.providerNameContext = platform::kNoEvtHandle;
  auto made = newWinEventLog(ConfigTree{{"name", "Application"}}, env);
  ASSERT_TRUE(made);
  auto& reader = **made;
  ASSERT_TRUE(reader.Open({}));
  // Read is called directly, as ReadN would wait for records that cannot come.
  auto batch = reader.Read();  // every event was ready: none waits, all are dropped
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_TRUE(batch->empty());
  EXPECT_GE(log_.Lines().Count("Dropping event with rendering error. evtRenderProviderName"), 1);
}

TEST_F(WinEventLogTest, InvalidBoundHalvesTheBatchReopensBehindTheLastEventAndNeverRepeatsOne) {
  for (int i = 1; i <= 130; ++i) Write("Bulk", i);
  // From now on a Next call that asks for more than 50 events fails with the invalid bound error.
  standin_->InjectMaxBatch(50);
  auto reader = OpenReader({{"name", "Application"}, {"forwarded", true}});
  ASSERT_TRUE(reader);

  std::vector<std::uint64_t> seen;
  // Each Read asks for 100, fails, and succeeds with 50. The 130 events therefore come as 50, 50
  // and 30.
  for (std::size_t expected_size : {50u, 50u, 30u}) {
    auto batch = reader->Read();
    ASSERT_TRUE(batch) << batch.error().Text();
    ASSERT_EQ(batch->size(), expected_size);
    for (const Record& record : *batch) seen.push_back(record.RecordID);
  }
  std::vector<std::uint64_t> expected(130);
  std::iota(expected.begin(), expected.end(), 1);
  // After such an error the reader subscribes anew; starting at the wrong place would show up here
  // as a gap or a repeated record.
  EXPECT_EQ(seen, expected);  // 1..130 once each, in order

  // Every Read starts with the configured size again, then falls back to half of it.
  std::vector<std::size_t> sizes = api_->NextSizes();
  // Three Reads with two attempts each give at least six calls.
  ASSERT_GE(sizes.size(), 6u);
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 4),
            (std::vector<std::size_t>{100, 50, 100, 50}));
  EXPECT_GE(log_.Lines().Count(
                "Recovered from RPC_S_INVALID_BOUND error (errno 1734) by decreasing batch_read_size to 50"),
            2);
  EXPECT_TRUE(reader->Close());
  // The subscriptions given up on the way must have been closed too.
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
}

TEST_F(WinEventLogTest, InvalidBoundDownToNothingFailsTheRead) {
  Write("Bulk", 1);
  // No size is accepted, so halving goes 4, 2, 1 and then reaches 0, where the reader gives up.
  standin_->InjectMaxBatch(0);
  auto reader = OpenReader({{"name", "Application"}, {"batch_read_size", 4}});
  ASSERT_TRUE(reader);
  auto batch = reader->Read();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Text(), "maxHandles must be greater than 0");
  // The size 0 is refused by the reader itself and does not get to the API.
  EXPECT_EQ(api_->NextSizes(), (std::vector<std::size_t>{4, 2, 1}));
}

TEST_F(WinEventLogTest, ABatchSizeOfZeroFailsEveryRead) {
  auto reader = OpenReader({{"name", "Application"}, {"batch_read_size", 0}});
  ASSERT_TRUE(reader);
  // Asked twice to show that the failure repeats and that the first one leaves the reader in the
  // same state.
  for (int i = 0; i < 2; ++i) {
    auto batch = reader->Read();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().Text(), "maxHandles must be greater than 0");
  }
}

TEST_F(WinEventLogTest, MessagesLevelsAndTextsComeFromThePublisherWhoseMetadataIsOpenedOnce) {
  // The placeholders %1 and %2 take the event's data values in order. The level text differs from
  // the standard name, so the test can tell which of the two was used.
  PutPublisher(Publisher{.name = "Service Control Manager",
                         .messages = {{7036, "The %1 service entered the %2 state."}},
                         .levels = {{4, "Informational"}},
                         .tasks = {{0, "None"}}});
  Write("Service Control Manager", 7036, 4, {{"param1", "Print Spooler"}, {"param2", "running"}});
  Write("Service Control Manager", 7036, 4, {{"param1", "Themes"}, {"param2", "stopped"}});
  Write("No Metadata", 1, 2);
  standin_->InjectMissingMetadata("Missing Metadata");
  Write("Missing Metadata", 2, 3);

  auto reader = OpenReader({{"name", "Application"}});
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->RendersMessages());
  std::vector<Record> records = ReadN(*reader, 4);
  // Written after the first batch was read, so the later message shows that metadata is kept
  // between batches too.
  Write("Service Control Manager", 7036, 4, {{"param1", "Audio"}, {"param2", "running"}});
  for (Record& record : ReadN(*reader, 1)) records.push_back(std::move(record));
  ASSERT_EQ(records.size(), 5u);

  EXPECT_EQ(records[0].Message, "The Print Spooler service entered the running state.");
  EXPECT_EQ(records[0].Level, "Informational");
  EXPECT_EQ(records[1].Message, "The Themes service entered the stopped state.");
  EXPECT_EQ(records[4].Message, "The Audio service entered the running state.");
  // Providers without metadata: no message, the level's standard name, no rendering error.
  EXPECT_EQ(records[2].Message, "");
  EXPECT_EQ(records[2].Level, "Error");
  EXPECT_EQ(records[2].RenderErr, "");
  EXPECT_EQ(records[3].Message, "");
  EXPECT_EQ(records[3].Level, "Warning");
  // The publisher's metadata was opened for the first event only and is kept while in use.
  EXPECT_EQ(api_->MetadataOpens("Service Control Manager"), 1);
  // One entry for each of the three providers: the two without metadata are remembered as well,
  // which spares asking for them again.
  EXPECT_EQ(reader->MessageFilesCache().Entries().Size(), 3u);
}

TEST_F(WinEventLogTest, AProviderWithoutMetadataIsAskedOnceForAllItsEventsInTheirPlainXml) {
  for (int i = 0; i < 5; ++i) Write("No Metadata", 100 + i, 4, {{"Item", std::to_string(i)}});
  // With include_xml the records keep their XML, so the test can see that each event has its own
  // data although the message lookup came to nothing.
  auto reader = OpenReader({{"name", "Application"}, {"include_xml", true}});
  ASSERT_TRUE(reader);
  std::vector<Record> records = ReadN(*reader, 5);
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].EventIdentifier.ID, 100 + i);
    EXPECT_EQ(records[i].Message, "");
    EXPECT_EQ(records[i].RenderErr, "");
    // Each record must hold its own item value, which would fail if XML were carried over from one
    // event to the next.
    EXPECT_NE(records[i].XML.find("<Data Name='Item'>" + std::to_string(i) + "</Data>"), std::string::npos)
        << records[i].XML;
  }
  // The count includes failed opens, so 1 means that the failure was remembered for the other four
  // events.
  EXPECT_EQ(api_->MetadataOpens("No Metadata"), 1);
}

TEST_F(WinEventLogTest, ForwardedEventsKeepTheirOwnRenderingAndOpenNoMetadata) {
  PutPublisher(
      Publisher{.name = "Remote Service", .messages = {{10, "Remote says %1"}}, .levels = {{2, "Bad"}}});
  // Written while the publisher still says `Remote says`. The publisher is replaced afterwards, so
  // the message found in the record tells which text was used.
  Write(EventFields{.provider = "Remote Service",
                    .event_id = 10,
                    .level = 2,
                    .channel = "ForwardedEvents",
                    .data = {{"", "hello"}}});
  // Forwarded events arrive with the texts of the machine they came from, not of this one.
  ASSERT_TRUE(
      writer_->PutPublisher(Publisher{.name = "Remote Service", .messages = {{10, "Local says %1"}}}));

  // No `forwarded` setting here: the channel name alone makes the reader leave messages as they
  // came.
  auto reader = OpenReader({{"name", "ForwardedEvents"}, {"include_xml", true}});
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->RendersMessages());
  std::vector<Record> records = ReadN(*reader, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "Remote says hello");
  EXPECT_EQ(records[0].Level, "Bad");
  // The total covers every publisher, so no metadata was opened under any name.
  EXPECT_EQ(api_->MetadataOpensTotal(), 0);

  // The XML kept is exactly the XML the event log rendered and the reader decoded.
  auto decoded = UnmarshalEventXML(records[0].XML);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Message, records[0].Message);
  EXPECT_EQ(decoded->RecordID, records[0].RecordID);
  // Renders the same event once more without the reader and turns it from UTF-16 into UTF-8,
  // giving an independent text to compare the record with.
  auto query = standin_->Query("ForwardedEvents", "", platform::kEvtQueryChannelPath);
  ASSERT_TRUE(query);
  std::vector<platform::EvtHandle> handle(1);
  ASSERT_TRUE(standin_->Next(*query, handle, 0, 0));
  std::vector<std::byte> buffer(1 << 16);
  auto used = standin_->Render(platform::kNoEvtHandle, handle[0], platform::kEvtRenderEventXml, buffer);
  ASSERT_TRUE(used);
  ByteBuffer expected(16);
  ASSERT_TRUE(
      UTF16ToUTF8Bytes({reinterpret_cast<const std::uint8_t*>(buffer.data()), used->buffer_used}, expected));
  EXPECT_EQ(records[0].XML, expected.View());
  (void)standin_->Close(handle[0]);
  (void)standin_->Close(*query);

  // Asked to, the reader renders the channel's messages itself.
  auto rendering = OpenReader({{"name", "ForwardedEvents"}, {"forwarded", false}});
  ASSERT_TRUE(rendering);
  EXPECT_TRUE(rendering->RendersMessages());
  std::vector<Record> rendered = ReadN(*rendering, 1);
  ASSERT_EQ(rendered.size(), 1u);
  // Without include_xml no XML is kept, on this path as well.
  EXPECT_EQ(rendered[0].XML, "");
  // The total was zero before, so this one open belongs to the second reader.
  EXPECT_EQ(api_->MetadataOpens("Remote Service"), 1);
}

TEST_F(WinEventLogTest, IncludeXmlKeepsTheDecodedXmlWithItsRenderingInfo) {
  PutPublisher(Publisher{.name = "Svc", .messages = {{5, "Five %1"}}});
  Write("Svc", 5, 4, {{"", "alive"}});
  // Two readers on one channel have separate subscriptions, so each gets the event.
  auto without = OpenReader({{"name", "Application"}});
  auto with = OpenReader({{"name", "Application"}, {"include_xml", true}});
  ASSERT_TRUE(without && with);
  std::vector<Record> plain = ReadN(*without, 1);
  std::vector<Record> kept = ReadN(*with, 1);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(plain[0].XML, "");
  // The text kept is the one with the message added, so decoding it later gives the same message
  // without any publisher.
  EXPECT_NE(kept[0].XML.find("<RenderingInfo"), std::string::npos) << kept[0].XML;
  auto decoded = UnmarshalEventXML(kept[0].XML);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Message, "Five alive");
  EXPECT_EQ(kept[0].Message, "Five alive");
}

TEST_F(WinEventLogTest, AccountsAndProcessingErrorsCompleteTheRecord) {
  platform::StandinAccountLookup accounts;
  // Just one of the two SIDs written below is known, which covers both a lookup that succeeds and
  // one that fails.
  ASSERT_TRUE(accounts.AddAccount("S-1-5-21-1-2-3-1001",
                                  {.name = "alice", .domain = "CORP", .kind = platform::AccountKind::kUser}));
  // Both events carry nothing but a SID; name, domain and type can come only from the account
  // lookup.
  Write(EventFields{.provider = "Logon", .event_id = 4624, .user_sid = "S-1-5-21-1-2-3-1001"});
  Write(EventFields{.provider = "Logon", .event_id = 4625, .user_sid = "S-1-5-21-9-9-9-4242"});
  WriteXml(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Odd'/>"
      "<EventID>9</EventID><Level>4</Level><TimeCreated SystemTime='2025-12-06T10:00:00.000Z'/>"
      "<EventRecordID>0</EventRecordID><Channel>Application</Channel><Computer>host</Computer></System>"
      "<ProcessingErrorData><ErrorCode>15027</ErrorCode><DataItemName>x</DataItemName></ProcessingErrorData>"
      "</Event>");
  WinEventLogEnv env = Env();
  env.accounts = &accounts;
  auto reader = newWinEventLog(ConfigTree{{"name", "Application"}, {"forwarded", true}}, env);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Open({}));
  std::vector<Record> records = ReadN(**reader, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].User.Name, "alice");
  EXPECT_EQ(records[0].User.Domain, "CORP");
  EXPECT_EQ(records[0].User.Type, 1u);
  // An unknown account keeps the event with only its SID.
  EXPECT_EQ(records[1].User.Identifier, "S-1-5-21-9-9-9-4242");
  EXPECT_EQ(records[1].User.Name, "");
  EXPECT_EQ(log_.Lines().Count("SID S-1-5-21-9-9-9-4242 account lookup failed."), 1);
  // The error code found in the event is reported as the system's text for that code.
  EXPECT_EQ(records[2].RenderErr, platform::WinErrorText(15027));
}

TEST_F(WinEventLogTest, EveryRecordCarriesTheBookmarkOfItsOwnEventWhichResumesBehindIt) {
  for (bool forwarded : {true, false}) {
    SCOPED_TRACE(forwarded ? "plain XML" : "message rendering");
    // The second round finds the events of the first in the store. Starting at `first - 1` skips
    // them: the first round writes records 1 to 5, so the second has first = 6 and starts behind
    // 5.
    const std::uint64_t first = Write("Svc", 1);
    for (int i = 2; i <= 3; ++i) Write("Svc", i);
    auto reader = OpenReader({{"name", "Application"}, {"forwarded", forwarded}, {"record_id", first - 1}});
    ASSERT_TRUE(reader);
    std::vector<Record> records = ReadN(*reader, 3);
    // A later batch of the same reader.
    for (int i = 4; i <= 5; ++i) Write("Svc", i);
    // Bookmarks must also be right in a later batch, where the reader has already moved its
    // position several times.
    for (Record& record : ReadN(*reader, 2)) records.push_back(std::move(record));
    ASSERT_EQ(records.size(), 5u);

    for (const Record& record : records) {
      SCOPED_TRACE(record.Offset.Bookmark);
      const std::string& bookmark = record.Offset.Bookmark;
      EXPECT_NE(bookmark.find("Channel='Application' RecordId='" + std::to_string(record.RecordID) + "'"),
                std::string::npos);
      std::size_t entries = 0;
      // The space in the search text keeps `<BookmarkList>` from being counted. A single entry
      // shows that a bookmark names its own event only and does not gather the earlier ones.
      for (std::size_t at = bookmark.find("<Bookmark "); at != std::string::npos;
           at = bookmark.find("<Bookmark ", at + 1)) {
        ++entries;
      }
      EXPECT_EQ(entries, 1u);
    }
    // The position of the reader is the offset of the last record, bookmark included.
    EXPECT_EQ(reader->LastRead(), records.back().Offset);

    // The event log takes the text back: a subscription from the second record's bookmark starts with
    // the third record.
    auto bookmark = standin_->CreateBookmark(records[1].Offset.Bookmark);
    ASSERT_TRUE(bookmark) << bookmark.error().Text();
    auto signal = platform::EventObject::Create();
    ASSERT_TRUE(signal);
    auto subscription = standin_->Subscribe(*signal, "", reader->Query(), *bookmark,
                                            platform::kEvtSubscribeStartAfterBookmark);
    ASSERT_TRUE(subscription) << subscription.error().Text();
    std::vector<platform::EvtHandle> handle(1);
    ASSERT_TRUE(standin_->Next(*subscription, handle, 0, 0));
    std::vector<std::byte> buffer(1 << 16);
    auto used = standin_->Render(platform::kNoEvtHandle, handle[0], platform::kEvtRenderEventXml, buffer);
    ASSERT_TRUE(used);
    ByteBuffer xml(16);
    ASSERT_TRUE(
        UTF16ToUTF8Bytes({reinterpret_cast<const std::uint8_t*>(buffer.data()), used->buffer_used}, xml));
    auto resumed = UnmarshalEventXML(xml.View());
    ASSERT_TRUE(resumed) << resumed.error().Text();
    // The bookmark belongs to the second record and the subscription starts after it, so the third
    // comes first.
    EXPECT_EQ(resumed->RecordID, records[2].RecordID);
    // The test's own handles are closed here, or they would be taken for leaks in the count below.
    for (platform::EvtHandle opened : {handle[0], *subscription, *bookmark}) (void)standin_->Close(opened);

    EXPECT_TRUE(reader->Close());
    EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
  }
}

TEST_F(WinEventLogTest, AccountsAreLookedUpOncePerSidAndBatch) {
  const std::string alice_sid = "S-1-5-21-1-2-3-1001";
  const std::string bob_sid = "S-1-5-21-1-2-3-1002";
  const std::string unknown_sid = "S-1-5-21-9-9-9-4242";
  std::mutex mutex;
  std::map<std::string, platform::Account> known = {
      {alice_sid, {.name = "alice", .domain = "CORP", .kind = platform::AccountKind::kUser}},
      {bob_sid, {.name = "bob", .domain = "LAB", .kind = platform::AccountKind::kComputer}}};
  std::map<std::string, int> asked;
  platform::StandinAccountLookup accounts;
  // Stands in for the account database: counts each question by SID and answers from `known`,
  // which the test changes later.
  accounts.SetResolver([&](std::string_view sid) -> std::optional<platform::Account> {
    std::lock_guard lock(mutex);
    ++asked[std::string(sid)];
    auto found = known.find(std::string(sid));
    if (found == known.end()) return std::nullopt;
    return found->second;
  });
  // Alice and the unknown SID both come twice, so a repeat is covered for a lookup that finds an
  // account and for one that does not.
  for (const std::string& sid : {alice_sid, bob_sid, alice_sid, unknown_sid, unknown_sid}) {
    Write(EventFields{.provider = "Logon", .event_id = 4624, .user_sid = sid});
  }
  WinEventLogEnv env = Env();
  env.accounts = &accounts;
  auto reader = newWinEventLog(ConfigTree{{"name", "Application"}, {"forwarded", true}}, env);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Open({}));
  auto batch = (*reader)->Read();  // everything was written before the subscription: one batch
  ASSERT_TRUE(batch) << batch.error().Text();
  ASSERT_EQ(batch->size(), 5u);

  struct Expected {
    std::string name;
    std::string domain;
    SIDType type;
  };
  // The types follow the account kind: 1 for a user and 9 for a computer. A SID that was not found
  // leaves all three empty or zero.
  const Expected expected[] = {
      {"alice", "CORP", 1}, {"bob", "LAB", 9}, {"alice", "CORP", 1}, {"", "", 0}, {"", "", 0}};
  for (std::size_t i = 0; i < batch->size(); ++i) {
    SCOPED_TRACE(i);
    const SID& user = (*batch)[i].User;
    EXPECT_EQ(user.Name, expected[i].name);
    EXPECT_EQ(user.Domain, expected[i].domain);
    EXPECT_EQ(user.Type, expected[i].type);
  }
  // Five events lead to three questions, so a failed lookup is remembered within the batch just
  // like a successful one.
  EXPECT_EQ(asked, (std::map<std::string, int>{{alice_sid, 1}, {bob_sid, 1}, {unknown_sid, 1}}));
  // Each event without an account is still noted.
  EXPECT_EQ(log_.Lines().Count("SID " + unknown_sid + " account lookup failed."), 2);

  // What a batch learnt is not kept: a renamed account shows in the next batch.
  {
    std::lock_guard lock(mutex);
    // Changed under the lock because the resolver reads the same map.
    known[alice_sid].name = "alice.renamed";
  }
  Write(EventFields{.provider = "Logon", .event_id = 4624, .user_sid = alice_sid});
  std::vector<Record> later = ReadN(**reader, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].User.Name, "alice.renamed");
  // The second question came from the new batch, which brought the new name along.
  EXPECT_EQ(asked[alice_sid], 2);
}

TEST_F(WinEventLogTest, ReadWaitsOnAnIdleChannelUntilAnEventArrives) {
  auto reader = OpenReader({{"name", "Application"}});
  ASSERT_TRUE(reader);

  // Read blocks while the channel is empty, so it runs on a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return reader->Read(); });
  // The line shows that Read has found nothing and is about to wait. Writing earlier could let it
  // return the event at once, and the wake-up would go untested.
  log_.Lines().AwaitCount("No more events. Waiting...", 1);
  std::uint64_t id = Write("Late", 1);
  auto woken = pending.get();
  ASSERT_TRUE(woken) << woken.error().Text();
  EXPECT_TRUE(woken->empty());  // a wait ends with an empty batch
  // The event itself is fetched by the next Read.
  EXPECT_EQ(RecordIds(ReadN(*reader, 1)), (std::vector<std::uint64_t>{id}));
}

TEST_F(WinEventLogTest, CloseWakesAWaitingReadAndReleasesEverything) {
  PutPublisher(Publisher{.name = "Svc", .messages = {{1, "one"}}});
  Write("Svc", 1);
  auto reader = OpenReader({{"name", "Application"}});
  ASSERT_TRUE(reader);
  // Reading a record first gets the publisher's metadata opened and cached, so that Close has more
  // to release than the subscription.
  ASSERT_EQ(ReadN(*reader, 1).size(), 1u);
  // A weak pointer sees whether the signal event still exists without keeping it alive.
  std::weak_ptr<platform::EventObject> signal = reader->SignalEvent();
  ASSERT_FALSE(signal.expired());
  // ReadN may already have waited, so the number of lines so far is taken and one more is awaited
  // below.
  const int waits = log_.Lines().Count("No more events. Waiting...");

  auto pending = std::async(std::launch::async, [&] { return reader->Read(); });
  log_.Lines().AwaitCount("No more events. Waiting...", waits + 1);
  ASSERT_TRUE(reader->Close());
  // Waits for the Read to return, after which the checks below see the final state whichever of
  // the two threads did the releasing.
  auto woken = pending.get();
  ASSERT_TRUE(woken) << woken.error().Text();
  EXPECT_TRUE(woken->empty());

  EXPECT_TRUE(signal.expired());
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);  // subscription, bookmark, metadata
  // The cache's cleaning task must have ended and its entries must be gone, as they hold metadata
  // handles.
  EXPECT_FALSE(reader->MessageFilesCache().Entries().JanitorRunning());
  EXPECT_EQ(reader->MessageFilesCache().Entries().Size(), 0u);
  EXPECT_TRUE(api_->UsedAfterClose().empty());

  // Closed for good: reading returns at once, opening again is refused, closing again does nothing.
  auto after = reader->Read();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Refused even though the channel exists: a closed reader does not come back to life.
  EXPECT_FALSE(reader->Open({}));
  EXPECT_TRUE(reader->Close());
  // Close was called twice, but the handle was closed once.
  EXPECT_EQ(log_.Lines().Count("WinEventLog[Application] Closing handle"), 1);
}

TEST_F(WinEventLogTest, CloseDuringRenderingLeavesTheHandlesToTheReadingTask) {
  for (int i = 1; i <= 5; ++i) Write("Slow", i);
  auto reader = OpenReader({{"name", "Application"}, {"forwarded", true}});
  ASSERT_TRUE(reader);

  // Two latches fix the order: `rendering` tells the test that a render has begun, `closed` holds
  // that render until Close has returned.
  std::latch rendering(1);
  std::latch closed(1);
  std::atomic<int> renders = 0;
  api_->before_render = [&](platform::EvtHandle) {
    // Only the first render stops here; later ones would pass. The API wrapper holds no lock
    // during the hook, so Close can still get through.
    if (renders++ == 0) {
      rendering.count_down();
      closed.wait();
    }
  };
  std::vector<Record> batch;
  std::thread task([&] {
    // The fresh subscription has everything ready; skip an initial wake-up if it comes first.
    while (batch.empty()) {
      auto read = reader->Read();
      ASSERT_TRUE(read) << read.error().Text();
      // Once something was rendered, an empty batch means the reader was closed. Without this
      // check the loop would never end, because a closed reader returns empty batches at once.
      if (read->empty() && renders.load() > 0) return;
      batch = *std::move(read);
    }
  });
  rendering.wait();
  // Taken while the reading thread stands in the middle of a render. Close must return without
  // touching handles that this thread is using, so the number stays the same.
  const std::size_t during = standin_->OpenHandleCount();
  ASSERT_TRUE(reader->Close());
  // Nothing is closed under the reading task.
  EXPECT_EQ(standin_->OpenHandleCount(), during);
  closed.count_down();
  // After the join, Read has returned and has released the handles that Close left to it.
  task.join();

  EXPECT_LE(batch.size(), 1u);  // it stopped after the event at hand
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
  EXPECT_TRUE(api_->UsedAfterClose().empty());
  EXPECT_TRUE(reader->SignalEvent().expired());
}

TEST_F(WinEventLogTest, ThousandsOfOpenCloseCyclesLeaveNothingBehind) {
  PutPublisher(Publisher{.name = "Svc", .messages = {{1, "one"}}});
  Write("Svc", 1);
  std::vector<std::weak_ptr<platform::EventObject>> signals;
  for (int cycle = 0; cycle < 2000; ++cycle) {
    // Alternates between starting before the only event (record_id 0) and behind it (1), so both
    // cases of something and nothing to read are closed.
    auto reader = Reader({{"name", "Application"}, {"record_id", cycle % 2}});
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Open({}));
    // Multiples of 100 are even, so record_id is 0 and the event is there to be read. That makes
    // 20 of the 2000 cycles with metadata in the cache.
    if (cycle % 100 == 0) ReadN(*reader, 1);  // with a cached publisher now and then
    signals.push_back(reader->SignalEvent());
    ASSERT_FALSE(signals.back().expired());
    ASSERT_TRUE(reader->Close());
    // Checked in each cycle, since a leak would otherwise show only as a large number at the end.
    ASSERT_TRUE(reader->SignalEvent().expired());  // the reader let go of it
  }
  // The stand-in's change watcher may still be looking at the last subscription; no other signal
  // event is left.
  EXPECT_LE(
      std::count_if(signals.begin(), signals.end(), [](const auto& signal) { return !signal.expired(); }), 1);
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
  EXPECT_TRUE(api_->UsedAfterClose().empty());
}

// Close is not called here; leaving the inner scope destroys the reader, and that alone must
// release the subscription, the bookmark and the cached metadata.
TEST_F(WinEventLogTest, DestroyingAnOpenReaderReleasesItsHandles) {
  Write("Svc", 1);
  {
    auto reader = OpenReader({{"name", "Application"}});
    ASSERT_TRUE(reader);
    ReadN(*reader, 1);
  }
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
}

TEST_F(WinEventLogTest, OpenFailsForAChannelThatDoesNotExist) {
  // Making a reader does not look at the channel, so the missing one is noticed only on opening.
  auto reader = Reader({{"name", "NoSuchChannel"}});
  ASSERT_TRUE(reader);
  auto opened = reader->Open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().SystemCode(), platform::kErrorEvtChannelNotFound);
  // Closing after a failed Open succeeds, and no handle is left from the attempt.
  EXPECT_TRUE(reader->Close());
  EXPECT_EQ(standin_->OpenHandleCount(), baseline_handles_);
}

TEST(WinEventLogBookmarkTest, StartBookmarkNamesTheChannelAndRecord) {
  // This text marks a place to start from a bare record number, without an event at hand to take a
  // bookmark from.
  EXPECT_EQ(
      BookmarkXMLForRecord("Application", 5000),
      R"(<BookmarkList><Bookmark Channel="Application" RecordId="5000" IsCurrent="True"/></BookmarkList>)");
  // The name stands inside an attribute, so `&` and `"` must be escaped for the XML to stay
  // readable.
  EXPECT_EQ(
      BookmarkXMLForRecord(R"(A&"B)", 1),
      R"(<BookmarkList><Bookmark Channel="A&amp;&quot;B" RecordId="1" IsCurrent="True"/></BookmarkList>)");
}

}  // namespace
}  // namespace quillon::eventlog
