// The processor over the real Windows Event Log reader and the event-log stand-in: events written
// into a scratch store come out of the event queue exactly as the rules select them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "eventlog/win_event_log.h"
#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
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

  void Start(std::vector<config::Rule> rules, config::EvtStatus status = {}) {
    config::QuillonConfig config;
    config.globalFetchTime = "15m";
    config.minSleepStartupInSeconds = "-1";  // no start-up pause
    config.maxSleepStartupInSeconds = "-1";
    config.rules = std::move(rules);
    config_ = std::make_shared<const config::QuillonConfig>(std::move(config));
    ProcessorEnvironment environment{
        .api_present = [] { return true; },
        .factory = [this](const eventlog::ConfigTree& tree) -> Result<std::unique_ptr<eventlog::EventLog>> {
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
  platform::EvtHandle provider_context_ = platform::kNoEvtHandle;
  std::unique_ptr<EventAPI> lookup_api_;
  config::ConfigPtr config_;
  config::CheckpointTracker checkpoints_;
  CapturedLog log_{logging::kWarn};
  ContextPtr ctx_;
  WaitGroup process_wg_;
  ReloadChannel reload_{kReloadChannelCapacity};
  EventQueue events_{kEventQueueCapacity};
};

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

}  // namespace
}  // namespace quillon::processor
