// What the agent gets of a steady stream of events while the plugin is stopped, killed, reloaded,
// left without its agent or refused by it: the real quillon executable reads three channels that a
// writer fills without pause (one channel named in its rule in other letter case than the log keeps
// it), an agent in this process records every event it receives, and at the end every written event
// is counted: delivered, refused by the agent, lost to the log's retention, or lost.
//
// The promise checked in every scenario: nothing is lost, nothing arrives twice, except after a
// crash (kill -9) and then only events that the agent had taken while the status file did not yet
// cover them; a folded entry counts every repeat it stands for.
//
// Run alone, the scenarios print one table of their counts:
//   build/tests/scenario_tests --gtest_filter='*DeliveryGuarantee*' --gtest_also_run_disabled_tests
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <set>

#include "platform/standin/event_store.h"
#include "tests/delivery_ledger.h"
#include "tests/plugin_harness.h"
#include "tools/agent/agent_simulator.h"

// Scenarios the plugin does not pass yet, each marked with the change it waits for (a scenario that
// waits for both carries both marks). When a change is in, define its macro as `name` here, and the
// scenarios it held back run in every build.
#define WAITING_SCENARIO(name) name
//
// Resume points: a channel with a resume point is read from there whatever the look-back; the
// checkpoint in the status file never passes an event the agent has not taken; reloads and rule
// edits resume where the process is; channel names match in any letter case.
#define AFTER_RESUME_FIX(name) WAITING_SCENARIO(name)
// Orderly stop: SIGTERM and the shutdown command send held folded entries with their count and
// messages, and the gathered flush-mode batch.
#define AFTER_STOP_FIX(name) WAITING_SCENARIO(name)

namespace quillon::e2e::guarantees {
namespace {

constexpr std::string_view kCommandPipe = "SuiteCommands";
constexpr std::string_view kEventPipe = "SuiteEvents";
constexpr std::string_view kProvider = "QuillonSuite";

struct SuiteChannel {
  std::string stored;   // as the event log keeps it
  std::string in_rule;  // as the rule names it
};
// The third channel's rule spells it in lower case: the plugin opens it as
// "Quillon-Suite/Deliverycheck" while its records report "Quillon-Suite/DeliveryCheck".
const SuiteChannel kChannels[] = {{"Application", "Application"},
                                  {"System", "System"},
                                  {"Quillon-Suite/DeliveryCheck", "quillon-suite/deliverycheck"}};

// ---- the table ----------------------------------------------------------------------------------

struct Row {
  std::string scenario;
  Tally tally;
};

std::string FormatRow(const std::string& scenario, const Tally& t) {
  char line[256];
  std::snprintf(line, sizeof line, "%-34s %8lld %9lld %7lld %5lld %9lld %10lld %9lld", scenario.c_str(),
                static_cast<long long>(t.written), static_cast<long long>(t.delivered),
                static_cast<long long>(t.refused), static_cast<long long>(t.lost),
                static_cast<long long>(t.retention), static_cast<long long>(t.duplicated),
                static_cast<long long>(t.in_flight));
  return line;
}

std::string TableHeader() {
  char line[256];
  std::snprintf(line, sizeof line, "%-34s %8s %9s %7s %5s %9s %10s %9s", "scenario", "written", "delivered",
                "refused", "lost", "retention", "duplicated", "in flight");
  return line;
}

// Rows of the scenarios this process ran, printed once they are all done.
class TableOfRuns : public ::testing::Environment {
 public:
  static void Add(Row row) {
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
  }
  void TearDown() override {
    std::lock_guard lock(mutex_);
    if (rows_.empty()) return;
    std::cout << "\nDelivery of every written event, per scenario "
                 "(duplicated: receptions beyond the first; in flight: those a crash explains)\n"
              << TableHeader() << "\n";
    for (const Row& row : rows_) std::cout << FormatRow(row.scenario, row.tally) << "\n";
    std::cout << std::flush;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<Row> rows_;
};
[[maybe_unused]] ::testing::Environment* const table_of_runs =
    ::testing::AddGlobalTestEnvironment(new TableOfRuns);

// ---- the writer ---------------------------------------------------------------------------------

// Writes into the three channels without pause: every round one group per channel. A group is one
// event, or `repeats` events of one event id a few milliseconds apart, which the plugin folds. Each
// group has an event id of its own, so that only the repeats of a group can fold together.
class SteadyWriter {
 public:
  SteadyWriter(const std::filesystem::path& db, int repeats, std::chrono::milliseconds period)
      : repeats_(repeats), period_(period) {
    auto store = platform::standin::EventStore::Open(db);
    if (!store) {
      error_ = store.error().Text();
      return;
    }
    store_ = std::move(*store);
  }
  ~SteadyWriter() { Stop(); }

  const std::string& Error() const { return error_; }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        {
          std::lock_guard lock(mutex_);
          if (!paused_) WriteLocked(/*only_channel=*/"", 1, /*lost_to_retention=*/false);
        }
        std::this_thread::sleep_for(period_);
      }
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // After Pause returns no write is under way and none starts until Resume.
  void Pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }

  // Writes `groups` groups into `channel` at once.
  void WriteInto(const std::string& channel, int groups, bool lost_to_retention) {
    std::lock_guard lock(mutex_);
    WriteLocked(channel, groups, lost_to_retention);
  }
  Result<std::uint64_t> Clear(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return store_->ClearChannel(channel);
  }

  std::vector<WrittenEvent> Written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  // One transaction: `groups` groups into `only_channel`, or one group into every channel.
  void WriteLocked(const std::string& only_channel, int groups, bool lost_to_retention) {
    std::vector<platform::standin::EventDocument> documents;
    std::vector<WrittenEvent> batch;
    const std::int64_t now = NowNs();
    for (const SuiteChannel& channel : kChannels) {
      if (!only_channel.empty() && channel.stored != only_channel) continue;
      for (int group = 0; group < (only_channel.empty() ? 1 : groups); ++group) {
        // Ids stay within the 16 bits of an event id; no run writes this many groups.
        const auto event_id = static_cast<std::uint32_t>(1 + next_group_++ % 60000);
        for (int repeat = 0; repeat < repeats_; ++repeat) {
          platform::standin::EventFields fields;
          fields.channel = channel.stored;
          fields.provider = std::string(kProvider);
          fields.event_id = event_id;
          fields.level = 4;
          fields.keywords = 0x80000000000000;
          // Repeats 10 ms apart: within the folding window, never at the same instant.
          fields.time_created_ns = now + repeat * 10'000'000;
          fields.computer = "suite-host";
          const std::int64_t seq = next_seq_++;
          fields.data.emplace_back("", EventText(seq));
          documents.push_back(platform::standin::EventDocument::Build(fields));
          batch.push_back({.seq = seq, .channel = channel.stored, .lost_to_retention = lost_to_retention});
        }
      }
    }
    auto records = store_->Append(documents, platform::standin::AppendOptions{});
    if (!records || records->size() != batch.size()) {
      if (error_.empty()) error_ = records ? "fewer records than events" : records.error().Text();
      return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].record = (*records)[i];
      written_.push_back(std::move(batch[i]));
    }
  }

  const int repeats_;
  const std::chrono::milliseconds period_;
  std::unique_ptr<platform::standin::EventStore> store_;
  std::string error_;
  mutable std::mutex mutex_;
  bool paused_ = false;
  std::int64_t next_seq_ = 0;
  std::int64_t next_group_ = 0;
  std::vector<WrittenEvent> written_;
  std::jthread thread_;
};

// ---- the scenarios' common ground -------------------------------------------------------------

Json SuiteRule(int id, const std::string& channel, const std::string& source) {
  return {{"ruleID", id},
          {"collector", "winlog"},
          {"originID", "suite-" + std::to_string(id)},
          {"eventDetails", {{"channel", channel}, {"source", source}, {"severity", {3, 4, 5}}}}};
}

enum class Stop { kSigterm, kShutdownCommand };

class DeliveryGuarantee : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Valid());
    pipes_ = UsePipesAndStoreIn(dir_);
    // Every channel exists before the plugin starts: a reader of a channel that is not there ends.
    auto store = platform::standin::EventStore::Open(Db());
    ASSERT_TRUE(store) << store.error().Text();
    for (const SuiteChannel& channel : kChannels) {
      auto created = (*store)->CreateChannel(channel.stored);
      ASSERT_TRUE(created) << created.error().Text();
    }
  }

  void TearDown() override {
    if (writer_) writer_->Stop();
    if (plugin_ && plugin_->Running()) {
      plugin_->Signal(SIGKILL);
      (void)plugin_->Wait(5s);
    }
    if (HasFailure()) {
      const std::string log = ReadFile(dir_.File("quillon.log"));
      std::cerr << "---- last lines of the plugin log ----\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "--------\n";
    }
  }

  std::string Db() const { return dir_.File("eventlog.db"); }
  std::string ConfigPath() const { return dir_.File("quillon_cfg.json"); }
  std::string StatusPath() const { return dir_.File("quillon_status.json"); }
  std::filesystem::path CommandSocket() const { return pipes_ / kCommandPipe; }

  // One rule per channel, no start-up pause, the default delivery timings unless `settings` says.
  void WriteConfig(const Json& settings = Json::object()) {
    Json rules = Json::array();
    int id = 1;
    for (const SuiteChannel& channel : kChannels)
      rules.push_back(SuiteRule(id++, channel.in_rule, std::string(kProvider)));
    Json config = {{"pluginPath",
                    {{"shutdown", "/eventlog/shutdown"},
                     {"reload", "/eventlog/config/refresh"},
                     {"addRule", "/eventlog/add_rule"},
                     {"deleteRule", "/eventlog/delete_rule"}}},
                   {"agentPath", {{"data", "/suite/data"}}},
                   {"logLevel", "INFO"},
                   {"globalFetchTime", "15m"},
                   {"shutdownTimeout", "5s"},
                   {"timeCheck", 1000},
                   {"minSleepStartupInSeconds", "-1"},
                   {"maxSleepStartupInSeconds", "-1"},
                   {"rules", rules}};
    for (auto& [key, value] : settings.items()) config[key] = value;
    WriteFile(ConfigPath(), config.dump(2));
  }

  // The plugin on a fresh configuration, its agent, and the writer.
  void Begin(const Json& settings = Json::object(), int repeats = 1,
             std::chrono::milliseconds period = 50ms) {
    WriteConfig(settings);
    StartAgent();
    StartPlugin();
    StartWriter(repeats, period);
  }

  // An orderly stop, `down` without the plugin while events go on being written, and a restart.
  void StopAndRestart(Stop how, std::chrono::milliseconds down) {
    ASSERT_EQ(how == Stop::kSigterm ? StopWithSignal(SIGTERM) : StopWithShutdownCommand(), 0);
    std::this_thread::sleep_for(down);
    StartPlugin();
  }

  // Starts the writer; `repeats` events per group, one group per channel every `period`.
  void StartWriter(int repeats = 1, std::chrono::milliseconds period = 50ms) {
    writer_ = std::make_unique<SteadyWriter>(Db(), repeats, period);
    ASSERT_EQ(writer_->Error(), "");
    writer_->Start();
  }

  void StartAgent() {
    agent_ = std::make_unique<RecordingAgent>(PipeName(kEventPipe));
    agent_taken_ = 0;
    ASSERT_TRUE(agent_->Listening()) << agent_->Error();
  }
  void StopAgent() {
    if (!agent_) return;
    agent_->Stop();
    Collect();
    agent_.reset();
  }
  void SetAgentStatus(int status) { agent_->SetStatus(status); }

  // Starts the plugin on the configuration file as it stands, as the agent does.
  void StartPlugin() {
    std::error_code ignored;
    std::filesystem::remove(CommandSocket(), ignored);  // left behind by a killed plugin
    plugin_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(plugin_->Start({QUILLON_BINARY, ConfigPath(), dir_.File("quillon.log"),
                                PipeName(kCommandPipe), PipeName(kEventPipe), PipeName("SuiteLogger")},
                               dir_.Path(), dir_.File("plugin.out"), dir_.File("plugin.err")));
    ASSERT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(CommandSocket()) || !plugin_->Running(); }, 10s));
    ASSERT_TRUE(plugin_->Running()) << "the plugin ended with " << plugin_->Wait(0ms).value_or(-1);
  }

  std::optional<int> StopWithSignal(int signal_number) {
    plugin_->Signal(signal_number);
    return plugin_->Wait(20s);
  }

  std::optional<protocol::Response> Command(const std::string& command, const std::string& rule_json = "") {
    auto request = tools::CommandRequest(command, rule_json, tools::CommandPaths{}, /*rule_in_body=*/false);
    if (!request) return std::nullopt;
    auto answer = tools::SendCommand(PipeName(kCommandPipe), *request, 10s);
    if (!answer) {
      ADD_FAILURE() << command << ": " << answer.error().Text();
      return std::nullopt;
    }
    return std::move(*answer);
  }

  std::optional<int> StopWithShutdownCommand() {
    auto answer = Command("shutdown");
    EXPECT_TRUE(answer && answer->Status == 200);
    return plugin_->Wait(20s);
  }

  // Takes in what the agent received since the last call.
  void Collect() {
    if (!agent_) return;
    for (const Delivery& delivery : agent_->DeliveriesFrom(agent_taken_)) {
      ++agent_taken_;
      for (const Json& event : delivery.Events()) {
        received_.push_back(ParseReceived(event, delivery.answered));
        for (const std::int64_t seq : received_.back().seqs) received_seqs_.insert(seq);
      }
    }
  }

  // Waits until the agent receives an event it had not received before this call.
  bool AwaitNewDelivery() {
    const std::size_t before = received_.size();
    return WaitUntil(
        [&] {
          Collect();
          return received_.size() > before;
        },
        15s, 50ms);
  }

  // Lets events flow for `duration` once the plugin is delivering.
  void DeliverFor(std::chrono::milliseconds duration) {
    ASSERT_TRUE(AwaitNewDelivery()) << "the plugin delivers nothing";
    std::this_thread::sleep_for(duration);
  }

  // Whether every written event that the log still held has reached the agent.
  bool AllReceived() {
    Collect();
    for (const WrittenEvent& event : writer_->Written()) {
      if (!event.lost_to_retention && !received_seqs_.contains(event.seq)) return false;
    }
    return true;
  }

  // Waits until every written event has come, or nothing has come for a while (an entry held for
  // folding comes only at the stop), within a bound.
  void AwaitQuiet() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t seen = received_.size();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && !AllReceived()) {
      if (received_.size() != seen) {
        seen = received_.size();
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > 3s) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Kill -9: the status file left behind says which of the events the agent took may come again.
  void Crash() {
    ASSERT_TRUE(plugin_->Signal(SIGKILL));
    ASSERT_EQ(plugin_->Wait(10s), -SIGKILL);
    std::this_thread::sleep_for(200ms);  // a request written in full before the kill is still recorded
    Collect();
    std::map<std::string, std::uint64_t> checkpoints;
    if (std::filesystem::exists(StatusPath())) {
      const Json status = Json::parse(ReadFile(StatusPath()), nullptr, false);
      EXPECT_TRUE(status.is_object()) << "status file after kill -9: \"" << ReadFile(StatusPath()) << "\"";
      if (status.is_object() && status["lastEvtRecordID"].is_array()) {
        for (const Json& entry : status["lastEvtRecordID"]) {
          checkpoints[entry.value("channelName", "")] = entry.value("recordId", std::uint64_t{0});
        }
      }
    }
    for (const std::int64_t seq : InFlightAtCrash(writer_->Written(), received_, checkpoints))
      ++crash_repeats_[seq];
  }

  // Ends the run: the writer stops, the plugin delivers what it still has and stops in order, and
  // the count goes into the table.
  Tally Finish(const std::string& scenario) {
    writer_->Stop();
    EXPECT_EQ(writer_->Error(), "");
    AwaitQuiet();
    EXPECT_EQ(StopWithSignal(SIGTERM), 0);
    std::this_thread::sleep_for(200ms);
    StopAgent();
    const Tally tally = CountDeliveries(writer_->Written(), received_, crash_repeats_);
    std::cout << TableHeader() << "\n" << FormatRow(scenario, tally) << std::endl;
    for (const auto& [channel, lost] : tally.lost_by_channel)
      std::cout << "  lost in " << channel << ": " << lost << "\n";
    for (const auto& [channel, repeats] : tally.unexplained_duplicates_by_channel) {
      std::cout << "  received again without a crash to explain it, in " << channel << ": " << repeats
                << "\n";
    }
    TableOfRuns::Add({scenario, tally});
    return tally;
  }

  // The promise: nothing lost, every folded entry counted right, nothing twice unless a crash
  // explains it.
  static void ExpectDeliveredOnce(const Tally& tally, bool crashes) {
    EXPECT_GT(tally.written, 0);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.unexplained_duplicates, 0);
    if (!crashes) {
      EXPECT_EQ(tally.duplicated, 0);
    }
    EXPECT_EQ(tally.miscounted, 0);
    EXPECT_EQ(tally.unreadable, 0);
    EXPECT_EQ(tally.wrong_channel, 0);
  }

  ScratchDir dir_;
  std::filesystem::path pipes_;
  std::unique_ptr<SteadyWriter> writer_;
  std::unique_ptr<RecordingAgent> agent_;
  std::size_t agent_taken_ = 0;
  std::unique_ptr<ChildProcess> plugin_;
  std::vector<ReceivedEvent> received_;
  std::set<std::int64_t> received_seqs_;
  std::map<std::int64_t, int> crash_repeats_;
};

// ---- the scenarios ------------------------------------------------------------------------------

TEST_F(DeliveryGuarantee, AFTER_RESUME_FIX(FiveKillsAtRandomPointsRedeliverAtMostWhatWasInFlight)) {
  Begin();
  std::mt19937 random(19);
  std::uniform_int_distribution<int> run_ms(100, 2000);
  for (int kill = 0; kill < 5; ++kill) {
    // A kill before the first delivery would find no status file, and the restart would read
    // everything again from the look-back: the kill comes while the plugin is delivering.
    DeliverFor(std::chrono::milliseconds(run_ms(random)));
    Crash();
    StartPlugin();
  }
  std::this_thread::sleep_for(2s);
  ExpectDeliveredOnce(Finish("kill -9 x5, restart"), /*crashes=*/true);
}

class DeliveryGuaranteeAcrossStops : public DeliveryGuarantee, public ::testing::WithParamInterface<Stop> {};

TEST_P(DeliveryGuaranteeAcrossStops, AnOrderlyStopAndARestartDeliverEveryEventOnce) {
  Begin();
  DeliverFor(1s);
  StopAndRestart(GetParam(), /*down=*/2s);
  DeliverFor(2s);
  ExpectDeliveredOnce(Finish(GetParam() == Stop::kSigterm ? "SIGTERM, restart" : "shutdown command, restart"),
                      /*crashes=*/false);
}

// The instantiation's name is pasted as it is written: this lets a mark expand first.
#define INSTANTIATE_SCENARIOS(name, ...) INSTANTIATE_TEST_SUITE_P(name, __VA_ARGS__)
INSTANTIATE_SCENARIOS(AFTER_RESUME_FIX(ByCommandOrSignal), DeliveryGuaranteeAcrossStops,
                      ::testing::Values(Stop::kSigterm, Stop::kShutdownCommand),
                      [](const ::testing::TestParamInfo<Stop>& stop) {
                        return stop.param == Stop::kSigterm ? "Sigterm" : "ShutdownCommand";
                      });

TEST_F(DeliveryGuarantee, AFTER_RESUME_FIX(ReloadsAndRuleEditsWhileEventsFlowDeliverEveryEventOnce)) {
  Begin();
  DeliverFor(500ms);
  // A rule that takes none of the written events: adding and deleting it restarts the readers.
  const std::string other_rule = SuiteRule(90, "Application", "QuillonSuiteOther").dump();
  // Twenty reloads, and after every second one a rule edit: five adds and five deletes.
  int edits = 0;
  for (int command = 0; command < 30; ++command) {
    const bool edit = command % 3 == 2;
    const auto answer =
        edit ? Command(edits++ % 2 == 0 ? "add-rule" : "delete-rule", other_rule) : Command("reload");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 200) << "command " << command;
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(2s);
  ExpectDeliveredOnce(Finish("20 reloads, 10 rule edits"), /*crashes=*/false);
}

TEST_F(DeliveryGuarantee,
       AFTER_RESUME_FIX(TheAgentGoneForTenSecondsEndsThePluginAndItsRestartDeliversTheRest)) {
  Begin();
  DeliverFor(1s);
  const SteadyTime gone = std::chrono::steady_clock::now();
  StopAgent();
  // Three failed dials three seconds apart, then the plugin ends itself.
  EXPECT_EQ(plugin_->Wait(20s), 0);
  std::this_thread::sleep_until(gone + 10s);
  StartAgent();
  StartPlugin();  // as the agent does once it is back
  DeliverFor(2s);
  ExpectDeliveredOnce(Finish("agent down 10 s, restart"), /*crashes=*/false);
}

TEST_F(DeliveryGuarantee, EventsTheAgentRefusesAreCountedAsRefusedAndTheRestArrive) {
  Begin();
  DeliverFor(1s);
  SetAgentStatus(500);
  std::this_thread::sleep_for(3s);
  SetAgentStatus(200);
  std::this_thread::sleep_for(2s);
  const Tally tally = Finish("agent answers 500 for 3 s");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  EXPECT_GT(tally.refused, 0);
}

TEST_F(DeliveryGuarantee, AFTER_RESUME_FIX(EventsRefusedBeforeARestartAreNotSentAgain)) {
  // While the agent refuses, no answer moves the status file on and the last successful delivery
  // grows old: the restart must still resume every channel behind what the plugin handled, refused
  // events included (a refusal is final), and the channel its rule names in other letter case too.
  Begin();
  DeliverFor(1s);
  SetAgentStatus(500);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(StopWithSignal(SIGTERM), 0);
  SetAgentStatus(200);
  StartPlugin();
  DeliverFor(2s);
  const Tally tally = Finish("agent answers 500, SIGTERM, restart");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  EXPECT_GT(tally.refused, 0);
}

TEST_F(DeliveryGuarantee, EventsClearedFromTheLogBeforeThePluginReadThemAreLostToRetentionOnly) {
  Begin();
  DeliverFor(1s);
  // The plugin is held still from before the block is written until after the clear: it cannot have
  // read the block, which is the log's loss, not the plugin's. Everything written before it is in.
  writer_->Pause();
  ASSERT_TRUE(WaitUntil([&] { return AllReceived(); }, 10s));
  ASSERT_TRUE(plugin_->Signal(SIGSTOP));
  writer_->WriteInto("System", 40, /*lost_to_retention=*/true);
  auto cleared = writer_->Clear("System");
  ASSERT_TRUE(plugin_->Signal(SIGCONT));
  ASSERT_TRUE(cleared) << cleared.error().Text();
  writer_->Resume();
  std::this_thread::sleep_for(3s);
  const Tally tally = Finish("channel cleared while subscribed");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  EXPECT_EQ(tally.retention, 40);
}

TEST_F(DeliveryGuarantee, AFTER_RESUME_FIX(EventsClearedWhileThePluginIsDownAreLostToRetentionOnly)) {
  // The restart finds its resume point gone from the channel: what was cleared is the log's loss,
  // what came after it is delivered.
  Begin();
  DeliverFor(1s);
  writer_->Pause();
  ASSERT_TRUE(WaitUntil([&] { return AllReceived(); }, 10s));
  ASSERT_EQ(StopWithSignal(SIGTERM), 0);
  writer_->WriteInto("System", 40, /*lost_to_retention=*/true);
  auto cleared = writer_->Clear("System");
  ASSERT_TRUE(cleared) << cleared.error().Text();
  writer_->Resume();
  std::this_thread::sleep_for(1s);
  StartPlugin();
  DeliverFor(2s);
  const Tally tally = Finish("channel cleared while down");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  EXPECT_EQ(tally.retention, 40);
}

TEST_F(DeliveryGuarantee, AFTER_STOP_FIX(AFTER_RESUME_FIX(RepeatsFoldedWhileStopsComeArriveWithTheirCount))) {
  // Groups of three repeats fold into one entry that is held for minutes: only the stops send them.
  Begin(Json::object(), /*repeats=*/3, /*period=*/200ms);
  std::this_thread::sleep_for(3s);
  StopAndRestart(Stop::kSigterm, /*down=*/1s);
  std::this_thread::sleep_for(3s);
  StopAndRestart(Stop::kShutdownCommand, /*down=*/1s);
  std::this_thread::sleep_for(2s);
  const Tally tally = Finish("folding, SIGTERM and shutdown");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  const auto folded =
      std::ranges::count_if(received_, [](const ReceivedEvent& event) { return event.seqs.size() == 3; });
  EXPECT_GT(folded, 0) << "no group arrived folded";
}

TEST_F(DeliveryGuarantee, AFTER_STOP_FIX(AFTER_RESUME_FIX(FlushBatchesAcrossStopsArriveWhole))) {
  // Pairs of repeats, so that batches fold too.
  Begin({{"flushInterval", 1}}, /*repeats=*/2, /*period=*/100ms);
  DeliverFor(1500ms);
  StopAndRestart(Stop::kSigterm, /*down=*/1s);
  DeliverFor(1500ms);
  StopAndRestart(Stop::kShutdownCommand, /*down=*/1s);
  DeliverFor(2s);
  const Tally tally = Finish("flush mode, SIGTERM and shutdown");
  ExpectDeliveredOnce(tally, /*crashes=*/false);
  const auto folded =
      std::ranges::count_if(received_, [](const ReceivedEvent& event) { return event.seqs.size() > 1; });
  EXPECT_GT(folded, 0) << "no batch folded a pair";
}

// ---- the count itself ---------------------------------------------------------------------------

TEST(DeliveryLedger, CountsEachWrittenEventAsDeliveredRefusedLostOrGoneWithTheLog) {
  const std::vector<WrittenEvent> written = {
      {.seq = 0, .channel = "Application", .record = 1},
      {.seq = 1, .channel = "Application", .record = 2},
      {.seq = 2, .channel = "System", .record = 1},
      {.seq = 3, .channel = "System", .record = 2, .lost_to_retention = true}};
  auto event = [](std::string message, std::int64_t duplications, std::string channel = "Application") {
    return Json{{"message", message}, {"duplications", duplications}, {"channel", channel}};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<Json, int>> received;  // event and the agent's answer
    std::map<std::int64_t, int> crash_repeats;
    Tally expected;
  };
  const Case cases[] = {
      {"each once",
       {{event("suite event 0", 0), 200},
        {event("suite event 1", 0), 200},
        {event("suite event 2", 0, "system"), 200}},
       {},
       {.written = 4, .delivered = 3, .retention = 1}},
      {"a fold of two counted right, a lost one",
       {{event("suite event 0; suite event 1", 1), 200}},
       {},
       {.written = 4, .delivered = 2, .lost = 1, .retention = 1}},
      {"a fold that drops its count, and one that counts too many",
       {{event("suite event 0; suite event 1", 0), 200}, {event("suite event 2", 1, "System"), 200}},
       {},
       {.written = 4, .delivered = 3, .retention = 1, .miscounted = 2}},
      {"refused, then refused again, and refused then taken",
       {{event("suite event 0", 0), 500},
        {event("suite event 0", 0), 500},
        {event("suite event 1", 0), 500},
        {event("suite event 1", 0), 200}},
       {},
       {.written = 4,
        .delivered = 1,
        .refused = 1,
        .lost = 1,
        .retention = 1,
        .duplicated = 2,
        .unexplained_duplicates = 2}},
      {"twice after a crash that explains one repeat, three times",
       {{event("suite event 0", 0), 200},
        {event("suite event 0", 0), 200},
        {event("suite event 0", 0), 200},
        {event("suite event 2", 0, "System"), 200}},
       {{0, 1}},
       {.written = 4,
        .delivered = 2,
        .lost = 1,
        .retention = 1,
        .duplicated = 2,
        .in_flight = 1,
        .unexplained_duplicates = 1}},
      {"foreign texts and a wrong channel",
       {{event("hello", 0), 200},
        {event("suite event 9", 0), 200},
        {event("suite event 0", 0, "System"), 200}},
       {},
       {.written = 4, .delivered = 1, .lost = 2, .retention = 1, .unreadable = 2, .wrong_channel = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReceivedEvent> received;
    for (const auto& [json, status] : c.received) received.push_back(ParseReceived(json, status));
    const Tally got = CountDeliveries(written, received, c.crash_repeats);
    EXPECT_EQ(FormatRow("", got), FormatRow("", c.expected));
    EXPECT_EQ(std::tie(got.unexplained_duplicates, got.miscounted, got.unreadable, got.wrong_channel),
              std::tie(c.expected.unexplained_duplicates, c.expected.miscounted, c.expected.unreadable,
                       c.expected.wrong_channel));
  }
}

TEST(DeliveryLedger, EventsTakenAfterTheCheckpointOfTheirChannelAreInFlightAtACrash) {
  const std::vector<WrittenEvent> written = {
      {.seq = 0, .channel = "Application", .record = 7},
      {.seq = 1, .channel = "Application", .record = 8},
      {.seq = 2, .channel = "Quillon-Suite/DeliveryCheck", .record = 3},
      {.seq = 3, .channel = "Quillon-Suite/DeliveryCheck", .record = 4},
      {.seq = 4, .channel = "System", .record = 1},
      {.seq = 5, .channel = "System", .record = 2}};
  std::vector<ReceivedEvent> received;
  for (const auto& [message, status] :
       std::vector<std::pair<std::string, int>>{{"suite event 0; suite event 1", 200},
                                                {"suite event 2", 200},
                                                {"suite event 3", 200},
                                                {"suite event 4", 500},
                                                {"suite event 5", 200}}) {
    received.push_back(ParseReceived(Json{{"message", message}, {"duplications", 0}}, status));
  }
  // One checkpoint names its channel in other letter case; System has none, so all it delivered is in
  // flight, except a refusal, which is never sent again.
  const std::map<std::string, std::uint64_t> checkpoints = {{"Application", 7},
                                                            {"quillon-suite/deliverycheck", 3}};
  EXPECT_EQ(InFlightAtCrash(written, received, checkpoints), (std::vector<std::int64_t>{1, 3, 5}));
}

}  // namespace
}  // namespace quillon::e2e::guarantees
