// The processor over the real Windows Event Log reader and the event-log stand-in: events written
// into a scratch store come out of the event queue exactly as the rules select them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "eventlog/event_logging.h"
#include "eventlog/win_event_log.h"
#include "platform/standin/change_marker.h"
#include "platform/standin/event_store.h"
#include "platform/standin/eventlogging_standin.h"
#include "platform/standin/wevt_standin.h"
#include "platform/win_errors.h"
#include "processor/event_processor.h"
#include "processor/message_lookup.h"
#include "processor/tests/processor_test_util.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::processor {
namespace {

using testing::CapturedLog;
using testing::MakeFilter;
using testing::MakeRule;

class StandinScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-processor-").string()).value_or("");
    auto api = platform::standin::StandinWevtApi::Open(folder_ / "events.db");
    ASSERT_TRUE(api) << api.error().Text();
    api_ = *api;
    const std::string paths[] = {std::string(eventlog::kProviderNamePath)};
    auto context = api_->CreateRenderContext(paths, platform::kEvtRenderContextValues);
    ASSERT_TRUE(context);
    provider_context_ = *context;
    lookup_api_ = std::make_unique<EventAPI>(api_);
  }
  void TearDown() override {
    if (ctx_ && !ctx_->Cancelled()) {
      ctx_->Cancel();
      process_wg_.Wait();
    }
    api_.reset();
    classic_api_.reset();
    quillon::testing::RemoveTree(folder_);
  }

  std::uint64_t Write(std::string channel, std::string provider, std::uint32_t id, std::uint8_t level,
                      std::vector<std::pair<std::string, std::string>> data,
                      std::chrono::nanoseconds age = std::chrono::nanoseconds::zero()) {
    platform::standin::EventFields fields;
    fields.channel = std::move(channel);
    fields.provider = std::move(provider);
    fields.event_id = id;
    fields.level = level;
    fields.computer = "WS01";
    fields.time_created_ns = (SystemClock::Instance().Now() - age).time_since_epoch().count();
    fields.data = std::move(data);
    std::vector<platform::standin::EventDocument> events;
    events.push_back(platform::standin::EventDocument::Build(fields));
    auto ids = api_->Store().Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }

  // With `classic`, the rules are read by the classic event-logging reader over the same store.
  void Start(std::vector<config::Rule> rules, config::EvtStatus status = {}, bool classic = false) {
    config::QuillonConfig config;
    config.globalFetchTime = "15m";
    config.minSleepStartupInSeconds = "-1";  // no start-up pause
    config.maxSleepStartupInSeconds = "-1";
    config.rules = std::move(rules);
    config_ = std::make_shared<const config::QuillonConfig>(std::move(config));
    if (classic) {
      auto api = platform::standin::StandinEventLoggingApi::Open(folder_ / "events.db");
      ASSERT_TRUE(api) << api.error().Text();
      classic_api_ = *api;
    }
    ProcessorEnvironment environment{
        .api_present = [classic] { return !classic; },
        .factory = [this](const eventlog::ConfigTree& tree) -> Result<std::unique_ptr<eventlog::EventLog>> {
          if (classic_api_) {
            auto reader = eventlog::newEventLogging(tree, eventlog::EventLoggingEnv{.api = classic_api_});
            if (!reader) return Fail(reader.error());
            return std::unique_ptr<eventlog::EventLog>(*std::move(reader));
          }
          auto reader = eventlog::newWinEventLog(
              tree, eventlog::WinEventLogEnv{.api = api_, .providerNameContext = provider_context_});
          if (!reader) return Fail(reader.error());
          return std::unique_ptr<eventlog::EventLog>(*std::move(reader));
        },
        .current_config = [this] { return config_; },
        .read_status =
            [status] {
              return config::EvtStatusRead{status, std::nullopt};
            },
        .checkpoints = &checkpoints_,
        .lookup =
            [this](const std::string& channel, std::uint64_t record_id, logging::Log& log) {
              return getEventMessageUsingAPI(*lookup_api_, channel, record_id, log);
            },
    };
    ctx_ = Context::Background()->WithTransactionId("txn-scenario")->WithCancel();
    InitEventProcessor(ctx_, process_wg_, log_.Log(), reload_, events_, environment);
  }

  // As another process declares the service away or back: the marker file, then a touch of the store's
  // change marker.
  void SetOutageMarker(bool down) {
    const std::filesystem::path marker = platform::standin::ServiceOutageMarker(folder_ / "events.db");
    if (down) {
      std::ofstream(marker).put('\n');
    } else {
      std::filesystem::remove(marker);
    }
    platform::standin::TouchChangeMarker(platform::standin::EventStore::ChangeMarker(folder_ / "events.db"));
  }

  // Waits (up to 10 s) until the log has a line with every one of `parts`.
  bool AwaitLine(std::initializer_list<std::string_view> parts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_.Count(parts) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<EventLogMessage> Take(std::size_t count) {
    std::vector<EventLogMessage> taken;
    while (taken.size() < count) {
      auto message = events_.Receive(ctx_);
      if (!message) break;
      taken.push_back(std::move(*message));
    }
    return taken;
  }

  std::filesystem::path folder_;
  std::shared_ptr<platform::standin::StandinWevtApi> api_;
  std::shared_ptr<platform::standin::StandinEventLoggingApi> classic_api_;
  platform::EvtHandle provider_context_ = platform::kNoEvtHandle;
  std::unique_ptr<EventAPI> lookup_api_;
  config::ConfigPtr config_;
  config::CheckpointTracker checkpoints_;
  CapturedLog log_{logging::kInfo};
  ContextPtr ctx_;
  WaitGroup process_wg_;
  ReloadChannel reload_{kReloadChannelCapacity};
  EventQueue events_{kEventQueueCapacity};
};

// A host back from downtime holds a backlog whose events carry no message: each is looked up by its
// record number. The lookup reads the record through its key, as a log file's record ranges let the
// system do, not every newer event of the channel before it.
TEST_F(StandinScenario, AMessageLookupInTheMiddleOfALargeChannelReadsOnlyItsRecord) {
  constexpr std::uint64_t kEvents = 100'000;
  constexpr std::uint64_t kMiddle = kEvents / 2;
  ASSERT_TRUE(api_->Store().PutPublisher(
      platform::standin::Publisher{.name = "Svc", .messages = {{7, "Job %1 finished."}}}));
  std::vector<platform::standin::EventDocument> batch;
  for (std::uint64_t n = 1; n <= kEvents; ++n) {
    platform::standin::EventFields fields;
    fields.channel = "Application";
    fields.provider = "Svc";
    fields.event_id = 7;
    fields.level = 4;
    fields.time_created_ns = 1'765'000'000'000'000'000 + static_cast<std::int64_t>(n);
    fields.data = {{"", "job-" + std::to_string(n)}};
    batch.push_back(platform::standin::EventDocument::Build(fields));
    if (batch.size() == 10'000) {
      auto written = api_->Store().Append(batch, {});
      ASSERT_TRUE(written) << written.error().Text();
      batch.clear();
    }
  }

  for (const std::uint64_t record : {kMiddle, std::uint64_t{1}, kEvents}) {
    const std::uint64_t rows_before = platform::standin::RowsDecoded();
    auto message = getEventMessageUsingAPI(*lookup_api_, "Application", record, log_.Log());
    const std::uint64_t rows_read = platform::standin::RowsDecoded() - rows_before;
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(*message, "Job job-" + std::to_string(record) + " finished.");
    EXPECT_EQ(rows_read, 1u) << "record " << record;
  }
  // A record the channel does not hold reads nothing.
  const std::uint64_t rows_before = platform::standin::RowsDecoded();
  auto missing = getEventMessageUsingAPI(*lookup_api_, "Application", kEvents + 5, log_.Log());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().WindowsCode(), platform::kErrorNoMoreItems);
  EXPECT_EQ(platform::standin::RowsDecoded() - rows_before, 0u);
}

TEST_F(StandinScenario, RulesOnSeveralChannelsDeliverExactlyWhatTheirQueriesAndFiltersSelect) {
  // Written before the processor starts: read from the start of each channel, within the look-back.
  Write("Application", "MyApp", 1000, 2, {{"", "disk"}, {"", "full"}});  // kept
  Write("Application", "MyApp", 1001, 2, {{"", "other id"}});            // query: other id
  Write("Application", "MyApp", 1000, 4, {{"", "information"}});         // query: level
  Write("System", "Service Control Manager", 7036, 5, {{"param1", "verbose"}, {"param2", "svc"}});  // kept
  const std::uint64_t filtered = Write("Application", "NoisyApp", 1000, 3, {{"", "noise"}});        // filter

  config::Rule application = MakeRule("application");
  application.eventDetails.eventIDs = {"1000"};
  application.eventDetails.severity = {3, 4};
  application.filters = {MakeFilter("source", std::nullopt, "^Noisy")};
  config::Rule system = MakeRule("System", "sys-rule");
  system.eventDetails.eventIDs = {"7036"};
  Start({application, system});

  std::vector<EventLogMessage> messages = Take(2);
  ASSERT_EQ(messages.size(), 2u);
  std::sort(messages.begin(), messages.end(),
            [](const EventLogMessage& a, const EventLogMessage& b) { return a.Channel < b.Channel; });
  EXPECT_EQ(messages[0].Channel, "Application");
  EXPECT_EQ(messages[0].Facility, 18);
  EXPECT_EQ(messages[0].Severity, 3);
  EXPECT_EQ(messages[0].LogLevel, "Error");
  EXPECT_EQ(messages[0].EventID, 1000);
  EXPECT_EQ(messages[0].Hostname, "WS01");
  EXPECT_EQ(messages[0].Message, "disk full");  // no publisher: completed from the event data
  EXPECT_EQ(messages[1].Channel, "System");
  EXPECT_EQ(messages[1].Facility, 17);
  EXPECT_EQ(messages[1].Severity, 0);  // "Verbose" is outside the severity table
  EXPECT_EQ(messages[1].LogLevel, "Verbose");
  EXPECT_EQ(messages[1].Message, "verbose svc");
  EXPECT_EQ(messages[1].OriginID, "sys-rule");

  auto json = nlohmann::json::parse(EventLogMessageJSON(messages[0]));
  EXPECT_EQ(json["legacySourceName"], "");
  EXPECT_FALSE(json.contains("originID"));
  EXPECT_EQ(nlohmann::json::parse(EventLogMessageJSON(messages[1]))["originID"], "sys-rule");

  // Once the kept records are answered, the filtered-out last record advances its channel too.
  for (EventLogMessage& message : messages) message.Tickets.CompleteDelivered();
  const auto application_checkpoint = [&] {
    for (const config::LastEvtAccess& entry : checkpoints_.Checkpoints()) {
      if (entry.ChannelName == "Application") return entry.RecordID;
    }
    return std::uint64_t{0};
  };
  for (int i = 0; i < 2000 && application_checkpoint() != filtered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(application_checkpoint(), filtered);

  // Events written while the processor runs arrive too.
  Write("System", "Service Control Manager", 7036, 4, {{"", "later"}});
  auto later = Take(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message, "later");
  EXPECT_EQ(later[0].Severity, 5);  // raw level 4 renders as Information

  ctx_->Cancel();
  process_wg_.Wait();
  EXPECT_TRUE(events_.Closed());
}

TEST_F(StandinScenario, ARestartResumesEachChannelAfterTheRecordInTheStatusFile) {
  Write("Application", "MyApp", 1, 4, {{"", "one"}});
  const std::uint64_t second = Write("Application", "MyApp", 1, 4, {{"", "two"}});
  Write("Application", "MyApp", 1, 4, {{"", "three"}});
  config::EvtStatus status;
  status.LastEvtRecordID = {{"Application", second}};
  status.LastSuccessEvent = SystemClock::Instance().Now() - std::chrono::minutes(1);
  Start({MakeRule("Application")}, status);

  auto messages = Take(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Message, "three");
  // Nothing else comes: the two records before the resume point stay behind.
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));
}

// Events written in the seconds after the last delivery, or a backlog older than the look-back
// window, are read all the same: a resume point is never cut by the look-back.
TEST_F(StandinScenario, ARestartReadsEveryRecordAfterItsResumePointWhateverItsAge) {
  const std::uint64_t handled = Write("Application", "MyApp", 1, 4, {{"", "handled"}}, std::chrono::hours(3));
  Write("Application", "MyApp", 1, 4, {{"", "backlog"}}, std::chrono::hours(2));
  Write("Application", "MyApp", 1, 4, {{"", "after the delivery"}}, std::chrono::minutes(59));
  Write("Application", "MyApp", 1, 4, {{"", "now"}});
  config::EvtStatus status;
  status.LastEvtRecordID = {{"APPLICATION", handled}};  // the stored name in another letter case
  status.LastSuccessEvent = SystemClock::Instance().Now() - std::chrono::hours(1);
  Start({MakeRule("Application")}, status);

  std::vector<std::string> messages;
  for (EventLogMessage& message : Take(3)) messages.push_back(message.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"backlog", "after the delivery", "now"}));
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));
}

// A channel that dropped records while the plugin was down: the loss is told and counted, and the
// records it still holds after the resume point are delivered.
TEST_F(StandinScenario, RecordsTheLogDroppedBeforeTheyWereReadAreToldAndCounted) {
  SetEnvironmentValue("QUILLON_EVENTLOG_MAX_RECORDS", "3");
  const std::uint64_t handled = Write("Application", "MyApp", 1, 4, {{"", "handled"}});
  for (const char* text : {"lost", "lost too", "kept 1", "kept 2", "kept 3"}) {
    Write("Application", "MyApp", 1, 4, {{"", text}});
  }
  UnsetEnvironmentValue("QUILLON_EVENTLOG_MAX_RECORDS");
  config::EvtStatus status;
  status.LastEvtRecordID = {{"Application", handled}};
  Start({MakeRule("Application")}, status);

  std::vector<std::string> messages;
  for (EventLogMessage& message : Take(3)) messages.push_back(message.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"kept 1", "kept 2", "kept 3"}));
  EXPECT_EQ(log_.Count({"WARN", "txn-scenario",
                        "2 records of channel Application were lost to the log's retention: resuming after "
                        "record 1, the oldest record is 4"}),
            1u)
      << log_.Text();
  EXPECT_EQ(checkpoints_.Counts().front().counts.lostToRetention, 2u);
}

// A reload restarts the readers where this process is, not where the status file said at start-up.
TEST_F(StandinScenario, AReloadResumesWhereTheProcessIsAndDeliversNothingWithoutNewEvents) {
  Write("Application", "MyApp", 1, 4, {{"", "one"}});
  Write("Application", "MyApp", 1, 4, {{"", "two"}});
  Start({MakeRule("Application")});
  std::vector<EventLogMessage> first = Take(2);
  ASSERT_EQ(first.size(), 2u);
  first[0].Tickets.CompleteDelivered();  // the second stays in flight across the reload

  for (int reload = 0; reload < 3; ++reload) ASSERT_EQ(reload_.Send(ReloadSignal{}, ctx_), SendResult::kSent);
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(500)));

  const std::uint64_t three = Write("Application", "MyApp", 1, 4, {{"", "three"}});
  std::vector<EventLogMessage> later = Take(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message, "three");
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));

  // The record still in flight holds the checkpoint until it is answered.
  later[0].Tickets.CompleteDelivered();
  EXPECT_EQ(checkpoints_.Checkpoints().front().RecordID, three - 2);
  first[1].Tickets.CompleteDelivered();
  EXPECT_EQ(checkpoints_.Checkpoints().front().RecordID, three);
}

// The event log service goes away (stopped, restarting; told by another process) while events are
// written: the reader's read fails, its task tries again with growing pauses and, once the service is
// back, reads on after the last record it took, so that every event comes exactly once.
TEST_F(StandinScenario, AReaderRidesOutAnOutageOfTheServiceAndDeliversEveryEventOnce) {
  Start({MakeRule("Application")});
  Write("Application", "MyApp", 1, 4, {{"", "before 1"}});
  Write("Application", "MyApp", 1, 4, {{"", "before 2"}});
  ASSERT_EQ(Take(2).size(), 2u);

  // Even without a write the readers learn of it: the service wakes them as it goes.
  SetOutageMarker(true);
  ASSERT_TRUE(AwaitLine({"ERROR", "The RPC server is unavailable.", "event read error"})) << log_.Text();
  Write("Application", "MyApp", 1, 4, {{"", "during 1"}});
  Write("Application", "MyApp", 1, 4, {{"", "during 2"}});
  // Long enough for the first attempt (after a second) to fail against the service still away.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SetOutageMarker(false);
  Write("Application", "MyApp", 1, 4, {{"", "after"}});

  std::vector<std::string> messages;
  for (EventLogMessage& message : Take(3)) messages.push_back(message.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"during 1", "during 2", "after"}));
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(log_.Count({"ERROR"}), 1u) << log_.Text();
  EXPECT_EQ(log_.Count({"INFO", "reader of channel Application recovered: reading after record 2"}), 1u)
      << log_.Text();
}

// The classic reader's read fails with an error it does not handle itself: the task takes a new
// classic reader after the last record it took.
TEST_F(StandinScenario, AClassicReaderWhoseReadFailsIsReplacedAndReadsOn) {
  config::Rule rule = MakeRule("Application");
  rule.eventDetails.eventIDs = {"1"};
  rule.eventDetails.severity = {5};
  Write("Application", "MyApp", 1, 4, {{"", "before"}});
  Start({rule}, {}, true);
  ASSERT_EQ(Take(1).size(), 1u);

  classic_api_->InjectReadFailure("Application", platform::kRpcServerUnavailable);
  Write("Application", "MyApp", 1, 4, {{"", "after 1"}});
  Write("Application", "MyApp", 1, 4, {{"", "after 2"}});
  std::vector<std::string> messages;
  for (EventLogMessage& message : Take(2)) messages.push_back(message.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"after 1", "after 2"}));
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(log_.Count({"ERROR", "The RPC server is unavailable.", "event read error"}), 1u) << log_.Text();
  EXPECT_EQ(log_.Count({"INFO", "reader of channel Application recovered: reading after record 1"}), 1u)
      << log_.Text();
}

// The channel is cleared while its reader is away: what was cleared before it was read is told and
// counted, and the reader goes on with what was written after the clear.
TEST_F(StandinScenario, AChannelClearedWhileItsReaderIsAwayIsToldAndReadOn) {
  Start({MakeRule("Application")});
  Write("Application", "MyApp", 1, 4, {{"", "read"}});
  ASSERT_EQ(Take(1).size(), 1u);

  api_->InjectServiceOutage(true);
  Write("Application", "MyApp", 1, 4, {{"", "cleared 1"}});
  Write("Application", "MyApp", 1, 4, {{"", "cleared 2"}});
  ASSERT_TRUE(AwaitLine({"ERROR", "event read error"})) << log_.Text();
  auto removed = api_->Store().ClearChannel("Application");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 3u);
  Write("Application", "MyApp", 1, 4, {{"", "after the clear"}});
  api_->InjectServiceOutage(false);

  auto messages = Take(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Message, "after the clear");
  EXPECT_FALSE(events_.ReceiveFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(log_.Count({"WARN",
                        "2 records of channel Application were lost to the log's retention: resuming "
                        "after record 1, the oldest record is 4"}),
            1u)
      << log_.Text();
  EXPECT_EQ(checkpoints_.Counts().front().counts.lostToRetention, 2u);
}

// Events whose publisher has no message table: each is completed from its data, and at INFO the log
// holds a few lines for the whole run, not lines per event (nor any of the events' content). Each
// event costs a lookup in the store, so a few hundred show it; 10,000 left the same few lines.
TEST_F(StandinScenario, EventsWithoutAMessageLeaveNoLinePerEventInTheLogAtInfo) {
  constexpr std::size_t kEvents = 500;
  std::vector<platform::standin::EventDocument> documents;
  for (std::size_t i = 0; i < kEvents; ++i) {
    platform::standin::EventFields fields;
    fields.channel = "Security";
    fields.provider = "Unregistered-Auditing";
    fields.event_id = 4688;
    fields.level = 4;
    fields.computer = "WS01";
    fields.time_created_ns = SystemClock::Instance().Now().time_since_epoch().count();
    fields.data = {{"SubjectUserName", "alice"}, {"NewProcessName", "C:\\Tools\\secret.exe"}};
    documents.push_back(platform::standin::EventDocument::Build(fields));
  }
  ASSERT_TRUE(api_->Store().Append(documents, {}));
  Start({MakeRule("Security")});

  std::vector<EventLogMessage> messages = Take(kEvents);
  ASSERT_EQ(messages.size(), kEvents);
  EXPECT_EQ(messages.back().Message, "alice C:\\Tools\\secret.exe");
  EXPECT_LT(log_.Lines().size(), 20u) << log_.Text();
  EXPECT_EQ(log_.Count({"secret.exe"}), 0u);
  EXPECT_EQ(log_.Count({"ERROR"}), 0u) << log_.Text();
}

}  // namespace
}  // namespace quillon::processor
