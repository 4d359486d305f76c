// A system without the Windows Event Log API: the processor gets legacy event logging readers from
// the factory and checks each event against its rule itself (source, severity, event id).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "eventlog/event_logging.h"
#include "eventlog/factory.h"
#include "platform/standin/event_store.h"
#include "platform/standin/eventlogging_standin.h"
#include "platform/wevt_api.h"
#include "processor/event_processor.h"
#include "processor/tests/processor_test_util.h"

namespace quillon {
namespace {

using processor::EventLogMessage;
using processor::testing::CapturedLog;
using processor::testing::MakeRule;

class LegacyReading : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-legacy-scenario-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so folder_ can be set from
    // pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto store = platform::standin::EventStore::Open(folder_ / "events.db");
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    auto api = platform::standin::StandinEventLoggingApi::Open(folder_ / "events.db");
    ASSERT_TRUE(api) << api.error().Text();
    api_ = *api;
    // The system's registration with both presence checks answered: only classic event logging.
    auto api_for_readers = api_;
    // The callback captures its own shared pointer, so readers made later do not depend on the
    // fixture's api_ member.
    registry_.Register(
        std::string(eventlog::kEventLoggingAPI), eventlog::kEventLoggingPriority,
        [api_for_readers](const eventlog::ConfigTree& tree) -> Result<std::unique_ptr<eventlog::EventLog>> {
          auto reader = eventlog::newEventLogging(tree, eventlog::EventLoggingEnv{.api = api_for_readers});
          if (!reader) return Fail(reader.error());
          return std::unique_ptr<eventlog::EventLog>(*std::move(reader));
        });
  }
  // ctx_ is null when Start never ran, for example after a failed assertion in SetUp. A test that
  // has already cancelled has done its own waiting. Otherwise the tasks must end here, before the
  // store goes, because they work on members of this fixture.
  void TearDown() override {
    if (ctx_ && !ctx_->Cancelled()) {
      ctx_->Cancel();
      process_wg_.Wait();
    }
    api_.reset();
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The strings become unnamed data items in order, so the first one fills %1 in a message
  // template. The current time keeps the event inside the 15m fetch time that Start configures.
  void Write(std::string provider, std::uint32_t id, std::uint8_t level, std::vector<std::string> strings) {
    platform::standin::EventFields fields;
    fields.channel = "Application";
    fields.provider = std::move(provider);
    fields.event_id = id;
    fields.level = level;
    fields.computer = "WS01";
    fields.time_created_ns = SystemClock::Instance().Now().time_since_epoch().count();
    for (std::string& text : strings) fields.data.emplace_back("", std::move(text));
    std::vector<platform::standin::EventDocument> events;
    events.push_back(platform::standin::EventDocument::Build(fields));
    ASSERT_TRUE(store_->Append(events, {}));
  }

  void Start(std::vector<config::Rule> rules) {
    config::QuillonConfig config;
    config.globalFetchTime = "15m";
    config.minSleepStartupInSeconds = "-1";  // no start-up pause
    config.maxSleepStartupInSeconds = "-1";
    config.rules = std::move(rules);
    // config_ is set before the processor starts because the current_config callback reads this
    // member.
    config_ = std::make_shared<const config::QuillonConfig>(std::move(config));
    // The callbacks capture this and checkpoints_ is passed by address, so the fixture has to
    // outlive the tasks. The status read is a default one, so no resume points are handed over.
    processor::ProcessorEnvironment environment{
        .api_present = [] { return false; },
        .factory = [this](const eventlog::ConfigTree& tree) { return registry_.New(tree); },
        .current_config = [this] { return config_; },
        .read_status = [] { return config::EvtStatusRead{}; },
        .checkpoints = &checkpoints_,
        .lookup = [](const std::string&, std::uint64_t, logging::Log&) -> Result<std::string> {
          return Fail("no Windows Event Log API on this system");
        },
    };
    ctx_ = Context::Background()->WithTransactionId("txn-legacy")->WithCancel();
    processor::InitEventProcessor(ctx_, process_wg_, log_.Log(), reload_, events_, environment);
  }

  // Blocks until enough messages have come and has no time limit of its own. It returns fewer when
  // Receive yields nothing, so callers check the size before indexing.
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
  std::unique_ptr<platform::standin::EventStore> store_;
  std::shared_ptr<platform::standin::StandinEventLoggingApi> api_;
  eventlog::ApiRegistry registry_;
  config::ConfigPtr config_;
  config::CheckpointTracker checkpoints_;
  CapturedLog log_{logging::kWarn};
  ContextPtr ctx_;
  WaitGroup process_wg_;
  processor::ReloadChannel reload_{processor::kReloadChannelCapacity};
  processor::EventQueue events_{processor::kEventQueueCapacity};
};

TEST_F(LegacyReading, RulesGetLegacyReadersAndEveryEventIsCheckedAgainstItsRule) {
  std::filesystem::path messages = folder_ / "myapp.qmt";
  ASSERT_TRUE(platform::standin::WriteMessageFile(messages, {{1000, "Disk %1 is full."}}));
  ASSERT_TRUE(platform::standin::RegisterEventSource(folder_ / "events.db", "Application", "MyApp",
                                                     messages.string()));
  Write("MyApp", 1000, 2, {"C:"});  // kept: source, severity Error (3) and id match
  Write("MyApp", 1000, 3, {"D:"});  // Warning: not a severity of the rule
  Write("MyApp", 1001, 2, {"E:"});  // another id
  Write("Other", 1000, 2, {"F:"});  // another source
  Write("MyApp", 100, 2, {"G:"});   // id 100: the rule's "0100" is not 100

  // The lower-case channel name is deliberate: the events are stored under "Application", and the
  // message must carry that spelling.
  config::Rule rule = MakeRule("application", "legacy-rule");
  rule.eventDetails.source = "MyApp";
  rule.eventDetails.severity = {3};
  rule.eventDetails.eventIDs = {"1000", "0100"};
  config::Rule no_ids = MakeRule("Application");  // an empty id list lets nothing through
  no_ids.eventDetails.severity = {3, 4};
  Start({rule, no_ids});

  // Only one of the five records may pass. A wrongly accepted one would stay queued and could turn
  // up in the next Take in place of "Disk H: is full."
  auto messages_taken = Take(1);
  ASSERT_EQ(messages_taken.size(), 1u);
  const EventLogMessage& message = messages_taken[0];
  EXPECT_EQ(message.Source, "MyApp");
  EXPECT_EQ(message.Channel, "Application");
  EXPECT_EQ(message.Facility, 18);
  EXPECT_EQ(message.Severity, 3);
  EXPECT_EQ(message.LogLevel, "Error");
  EXPECT_EQ(message.EventID, 1000);
  EXPECT_EQ(message.Message, "Disk C: is full.");
  EXPECT_EQ(message.Hostname, "WS01");
  EXPECT_EQ(message.OriginID, "legacy-rule");

  // Both rules got a reader ("record_id" is in their configuration), and events written later come.
  Write("MyApp", 1000, 1, {"H:"});  // level 1 reads as the classic type Error too
  auto later = Take(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message, "Disk H: is full.");
  EXPECT_EQ(log_.Count({"can not connect to eventlog API"}), 0u);

  // Once the kept records are answered, the channel's checkpoint is the last record read.
  message.Tickets.CompleteDelivered();
  later[0].Tickets.CompleteDelivered();
  // The other rule's reader passes record 6 in its own time: the channel's checkpoint is the lower of
  // the two readers' until it has.
  auto table = checkpoints_.Checkpoints();
  // Record 6 is the sixth Write: five before Start and one after. The loop allows 500 waits of 10
  // ms, about 5 seconds, and tests the size first because front() on an empty table is undefined.
  for (int wait = 0; wait < 500 && !(table.size() == 1 && table.front().RecordID == 6u); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    table = checkpoints_.Checkpoints();
  }
  // The loop may also have ended by running out of waits, so the result is asserted again. One
  // entry is expected although the two rules spell the channel differently.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.front().ChannelName, "Application");
  EXPECT_EQ(table.front().RecordID, 6u);

  // The queue is checked only after the tasks have ended, since closing it is part of their stop.
  ctx_->Cancel();
  process_wg_.Wait();
  EXPECT_TRUE(events_.Closed());
}

TEST(PresenceSwitch, QuillonNoWevtApiDeclaresTheWindowsEventLogApiAbsent) {
  const char* before = std::getenv("QUILLON_NO_WEVTAPI");
  ::setenv("QUILLON_NO_WEVTAPI", "1", 1);
  EXPECT_FALSE(platform::WevtApiAvailable());
  auto loaded = platform::LoadWevtApi();
  ASSERT_FALSE(loaded);
  // The error must name the setting, so that a deliberate switch-off can be told from another load
  // failure.
  EXPECT_NE(loaded.error().Text().find("QUILLON_NO_WEVTAPI=1"), std::string::npos);
  // Detection has to follow the same variable as the loader; what it reports for classic event
  // logging is not checked here.
  const eventlog::ApiPresence presence = eventlog::DetectApis();
  EXPECT_FALSE(presence.winEventLog);
  if (before != nullptr) {
    ::setenv("QUILLON_NO_WEVTAPI", before, 1);
  } else {
    ::unsetenv("QUILLON_NO_WEVTAPI");
  }
}

}  // namespace
}  // namespace quillon
