/*
 * Tests the processor from its small helpers up to whole runs with reloads, failures and shutdown.
 * The helper tests feed tables of settings to the functions that name channels, build reader
 * configurations and choose look-back and pause lengths. The later tests run the processor over
 * scripted readers from a ReaderFarm: a test pushes records or errors into a reader, takes
 * messages from the queue and then looks at the log, the trees given to the factory and the
 * reader's call counts. Time comes from a fake or gated clock, so a test waits until a task is
 * known to sleep before it moves time or cancels.
 */
#include "processor/event_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "processor/tests/processor_test_util.h"
#include "support/duration.h"

namespace quillon::processor {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::CapturedLog;
using testing::MakeRecord;
using testing::MakeRule;
using testing::ReaderFarm;
using testing::ScriptedReader;

// The log checks in this file look for this transaction id. The context can be cancelled, which is
// how the tests ask for a shutdown.
ContextPtr TestContext() {
  return Context::Background()->WithTransactionId("txn-5678")->WithCancel();
}

// A word starts after a blank, hyphen, slash or full stop, but not after an underscore or a digit:
// "log2go.x1" becomes "Log2go.X1". Lowering comes first, so "PowerShell" loses its inner capital.
// The literal with the no-break space is split because the "b" after \xA0 would otherwise be read
// as another hexadecimal digit.
TEST(TitleCase, LowersThenCapitalisesEveryWord) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"security", "Security"},
      {"SYSTEM", "System"},
      {"microsoft-windows-powershell/operational", "Microsoft-Windows-Powershell/Operational"},
      {"Microsoft-Windows-PowerShell/Operational", "Microsoft-Windows-Powershell/Operational"},
      {"windows powershell", "Windows Powershell"},
      {"my_custom_log", "My_custom_log"},
      {"log2go.x1", "Log2go.X1"},
      {"a\xC2\xA0"
       "b",
       "A\xC2\xA0"
       "B"},  // a no-break space separates words
      {"caf\xC3\xA9"
       "x",
       "Caf\xC3\xA9"
       "x"},  // other characters do not
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleCase(c.in), c.out) << c.in;
}

TEST(ChannelNameOf, TakesTheChannelOrTheFacilitysName) {
  config::Rule rule = MakeRule("security");
  EXPECT_EQ(ChannelNameOf(rule), "Security");
  // With the channel empty, the facility decides. Numbers without a name, 99 and -1 here, give an
  // empty text, not an error.
  rule.eventDetails.channel.clear();
  const std::map<std::int64_t, std::string> facilities = {
      {16, "Security"}, {17, "System"}, {18, "Application"}, {19, "CustomLog"}, {0, "kernel messages"},
      {99, ""},         {-1, ""}};
  for (const auto& [facility, name] : facilities) {
    rule.eventDetails.facility = facility;
    EXPECT_EQ(ChannelNameOf(rule), name) << facility;
  }
}

class NewConfigTest : public ::testing::Test {
 protected:
  // Flattens the tree into texts that carry the value's kind. The prefix matters: "text:2h" is a
  // rule's own setting handed on as written, while "duration:20m0s" was worked out by the
  // processor.
  std::map<std::string, std::string> Tree(const config::Rule& rule, bool api_present) {
    // The resume point as the processor finds it: the snapshot seeds the checkpoints.
    config::CheckpointTracker checkpoints;
    checkpoints.Seed(snapshot_.LastEvtRecordID);
    auto lane = checkpoints.Register(ChannelNameOf(rule), RuleKey(rule));
    auto tree = newConfig(ctx_, log_.Log(), rule, config_, api_present, snapshot_, clock_, lane->Start());
    EXPECT_TRUE(tree);
    std::map<std::string, std::string> entries;
    for (const auto& [key, value] : tree->Entries()) {
      if (auto* text = value.AsText()) {
        entries[key] = "text:" + *text;
      } else if (auto* number = value.AsUnsigned()) {
        entries[key] = "unsigned:" + std::to_string(*number);
      } else if (auto* flag = value.AsBoolean()) {
        entries[key] = *flag ? "bool:true" : "bool:false";
      } else if (auto* duration = value.AsDuration()) {
        entries[key] = "duration:" + FormatDuration(*duration);
      } else {
        entries[key] = "other";
      }
    }
    return entries;
  }

  ContextPtr ctx_ = TestContext();
  CapturedLog log_;
  FakeClock clock_;
  config::QuillonConfig config_{.globalFetchTime = "1h"};
  config::EvtStatus snapshot_;
};

TEST_F(NewConfigTest, BuildsTheReaderConfigurationFromTheRule) {
  // Title case turns the rule's "security" into "Security", which then finds its entries here; the
  // one for System must not be picked up.
  snapshot_.LastEvtRecordID = {{"System", 11}, {"Security", 5000}, {"Security", 6000}};
  config::Rule rule = MakeRule("security");
  rule.eventDetails.source = "Microsoft-Windows-Security-Auditing";
  // The two lists are joined differently: event IDs by a bare comma, level names by a comma and a
  // blank.
  rule.eventDetails.eventIDs = {"4624", "4625"};
  rule.eventDetails.severity = {3, 4};
  rule.eventDetails.captureXMLView = true;
  rule.eventDetails.fetchTime = "2h";
  // A resume point is never cut by the look-back: every record after it is read.
  EXPECT_EQ(Tree(rule, true), (std::map<std::string, std::string>{
                                  {"name", "text:Security"},
                                  {"record_id", "unsigned:6000"},  // the later entry
                                  {"provider", "text:Microsoft-Windows-Security-Auditing"},
                                  {"event_id", "text:4624,4625"},
                                  {"level", "text:Error, Warning"},
                                  {"include_xml", "bool:true"},
                                  {"ignore_older", "duration:0s"},
                              }));
  // Without the API the reader checks nothing itself; the per-event checks do. Without a resume
  // point the rule's fetch time is the look-back.
  rule.eventDetails.channel = "Application";
  EXPECT_EQ(Tree(rule, false),
            (std::map<std::string, std::string>{
                {"name", "text:Application"}, {"record_id", "unsigned:0"}, {"ignore_older", "text:2h"}}));
}

// A severity without a name, here 9, leaves an empty place in the list. {3, 9, 4} gives "Error, ,
// Warning", but at either end the separators are trimmed, so {9, 3} and {3, 9} both give "Error",
// and {9} alone gives an empty text.
TEST_F(NewConfigTest, LevelsKeepEmptyNamesBetweenCommasButNotAtTheEnds) {
  const struct {
    std::vector<std::int64_t> severity;
    std::string level;
  } cases[] = {
      {{}, ""},
      {{5}, "Information"},
      {{3, 9, 4}, "Error, , Warning"},
      {{9, 3}, "Error"},
      {{3, 9}, "Error"},
      {{9}, ""},
      {{0, 1, 2}, "Emergency, Alert, Critical"},
  };
  for (const auto& c : cases) {
    config::Rule rule = MakeRule("System");
    rule.eventDetails.severity = c.severity;
    EXPECT_EQ(Tree(rule, true)["level"], "text:" + c.level);
  }
}

// The lookup ignores letter case on both sides: the snapshot's "PowerShell" matches although title
// case makes the rule's channel "Powershell". A rule without a channel resumes by the name of its
// facility, so 18 finds the entry for Application.
TEST_F(NewConfigTest, ResumesFromTheSnapshotEntryOfTheChannelInAnyLetterCase) {
  snapshot_.LastEvtRecordID = {{"Microsoft-Windows-PowerShell/Operational", 77}, {"Application", 3}};
  EXPECT_EQ(Tree(MakeRule("Microsoft-Windows-PowerShell/Operational"), true)["record_id"], "unsigned:77");
  EXPECT_EQ(Tree(MakeRule("APPLICATION"), true)["record_id"], "unsigned:3");
  config::Rule by_facility = MakeRule("");
  by_facility.eventDetails.facility = 18;
  EXPECT_EQ(Tree(by_facility, true)["name"], "text:Application");
  EXPECT_EQ(Tree(by_facility, true)["record_id"], "unsigned:3");
  by_facility.eventDetails.facility = 99;
  EXPECT_EQ(Tree(by_facility, true)["name"], "text:");
}

TEST_F(NewConfigTest, WithoutFetchTimeLooksBackNoFurtherThanTheLastDelivery) {
  // The last delivery was 20 minutes ago and the global fetch time is 1 h, so the smaller, 20
  // minutes, is used. As a delivery is known, no warning is due.
  snapshot_.LastSuccessEvent = clock_.Now() - minutes(20);
  EXPECT_EQ(Tree(MakeRule("System"), true)["ignore_older"], "duration:20m0s");
  EXPECT_EQ(log_.Count({"WARN"}), 0u);
}

class FetchTimeTest : public NewConfigTest {
 protected:
  // Calls the calculation directly, without a rule or a resume point, as either could replace its
  // result in the reader configuration.
  nanoseconds Calculate() { return calculateFetchTime(ctx_, log_.Log(), config_, snapshot_, clock_); }
};

// The age is compared as it is, even below zero: a last delivery five minutes ahead of the clock
// gives -5 minutes. Without a known delivery the global time stands alone, so "1h30m" gives 90
// minutes.
TEST_F(FetchTimeTest, TakesTheSmallerOfTheGlobalFetchTimeAndTheAgeOfTheLastDelivery) {
  const struct {
    std::string global;
    std::optional<nanoseconds> age;  // of the last delivery; none when unknown
    nanoseconds expected;
  } cases[] = {
      {"1h", minutes(20), minutes(20)},  {"15m", hours(3), minutes(15)}, {"1h30m", std::nullopt, minutes(90)},
      {"1h", -minutes(5), -minutes(5)},  // a last delivery in the future
      {"10m", minutes(10), minutes(10)},
  };
  for (const auto& c : cases) {
    config_.globalFetchTime = c.global;
    snapshot_.LastSuccessEvent = c.age ? clock_.Now() - *c.age : kZeroTime;
    EXPECT_EQ(Calculate(), c.expected) << c.global;
  }
}

// One text has no unit, one is no number and one uses a unit the parser does not take. The last
// delivery lies two hours back, so the 15 minutes expected come from the default and not from the
// age. The log is kept through the loop, hence three error lines.
TEST_F(FetchTimeTest, AnUnparsableGlobalFetchTimeUsesFifteenMinutes) {
  for (std::string global : {"15", "soon", "3d"}) {
    config_.globalFetchTime = global;
    snapshot_.LastSuccessEvent = clock_.Now() - hours(2);
    EXPECT_EQ(Calculate(), minutes(15)) << global;
  }
  EXPECT_EQ(log_.Count({"ERROR", "txn-5678", "Error while Parsing Default Fetch Time"}), 3u) << log_.Text();
}

TEST_F(FetchTimeTest, FetchTimesBeyondAYearAreCappedWithAWarning) {
  // About the largest whole number of hours that 64-bit nanoseconds can hold. It parses, and is
  // then cut to 8760 h, which is 365 days.
  config_.globalFetchTime = "2562047h";
  snapshot_.LastSuccessEvent = kZeroTime;
  EXPECT_EQ(Calculate(), hours(8760));
  EXPECT_EQ(
      log_.Count({"WARN", "txn-5678", "\"globalFetchTime\" 2562047h0m0s is beyond its maximum of 8760h0m0s"}),
      1u)
      << log_.Text();

  config::Rule rule = MakeRule("System");
  rule.eventDetails.fetchTime = "100000h";
  EXPECT_EQ(Tree(rule, true)["ignore_older"], "duration:8760h0m0s");
  rule.eventDetails.fetchTime = "8760h";  // within the bound: handed on as written
  EXPECT_EQ(Tree(rule, true)["ignore_older"], "text:8760h");
  // Only the 100000 h rule was cut; 8760 h lies exactly on the bound and adds no second warning.
  EXPECT_EQ(log_.Count({"WARN", "\"fetchTime\" 100000h0m0s is beyond its maximum of 8760h0m0s"}), 1u);
}

// Subtracting a time this close to the smallest one from the present does not fit into 64-bit
// nanoseconds. A wrapped result could turn negative and pass for the smaller value, but the global
// hour is expected.
TEST_F(FetchTimeTest, ALastDeliveryFarInThePastDoesNotOverflow) {
  config_.globalFetchTime = "1h";
  snapshot_.LastSuccessEvent = SystemTime::min() + nanoseconds(1);
  EXPECT_EQ(Calculate(), hours(1));
}

// The snapshot's time is left at zero, which stands for no known delivery. The warning has to
// print the whole status content, so the test matches the full text, record ids included.
TEST_F(FetchTimeTest, WarnsWhenNoDeliveryIsKnown) {
  config_.globalFetchTime = "15m";
  snapshot_.LastEvtRecordID = {{"System", 4}};
  EXPECT_EQ(Calculate(), minutes(15));
  EXPECT_EQ(
      log_.Count({"WARN", "txn-5678",
                  "The LastSuccessEvent field seems to be zero, hence using globalFetchTime: 15m0s, current "
                  "Status file content: {LastSuccessEvent:0001-01-01T00:00:00Z "
                  "LastEvtRecordID:[{ChannelName:System RecordID:4}]}"}),
      1u)
      << log_.Text();
}

// Each bound falls back by itself: "two" with "10" gives 2 and 10, and "1" with " 3" gives 1 and
// 5, since a leading blank does not parse. Two zeros mean the defaults and are not logged. Bounds
// in the wrong order are swapped with a warning, so 9 and 3 become 3 and 9. The negative limit of
// -3600 is applied without a line.
TEST(StartupPause, BoundsFromTheConfigurationWithDefaults) {
  const struct {
    std::string min, max;
    std::int64_t low, high;
    std::vector<std::string> logged;
  } cases[] = {
      {"0", "0", 2, 5, {}},
      {"7", "7", 7, 7, {}},
      {"-3", "1", -3, 1, {}},
      {"+4", "6", 4, 6, {}},
      {"",
       "",
       2,
       5,
       {"Error while Parsing Default Min Sleep Startup", "Error while Parsing Default Max Sleep Startup"}},
      {"two", "10", 2, 10, {"ERROR", "Error while Parsing Default Min Sleep Startup"}},
      {"1", " 3", 1, 5, {"ERROR", "Error while Parsing Default Max Sleep Startup"}},
      {"3.5", "4", 2, 4, {"Error while Parsing Default Min Sleep Startup"}},
      {"99999999999999999999", "4", 2, 4, {"Error while Parsing Default Min Sleep Startup"}},
      {"9", "3", 3, 9, {"WARN"}},
      // Beyond the maximum of an hour: capped with a warning, so that a draw between the bounds
      // never overflows.
      {"1",
       "9223372036854775807",
       1,
       3600,
       {"WARN", "\"maxSleepStartupInSeconds\" 9223372036854775807 s is beyond its maximum of 3600 s"}},
      {"-9223372036854775807", "-1", -3600, -1, {}},  // any negative pause is no pause
  };
  for (const auto& c : cases) {
    CapturedLog log;
    config::QuillonConfig config{.minSleepStartupInSeconds = c.min, .maxSleepStartupInSeconds = c.max};
    PauseBounds bounds = StartupPauseBounds(TestContext(), log.Log(), config);
    EXPECT_EQ(bounds.min, c.low) << c.min << " " << c.max;
    EXPECT_EQ(bounds.max, c.high) << c.min << " " << c.max;
    // Each part has to appear in exactly one line, together with the transaction id, so a message
    // logged twice fails as well.
    for (const std::string& part : c.logged) EXPECT_EQ(log.Count({part, "txn-5678"}), 1u) << part;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << log.Text();
    }
  }
}

// randRange asks for a draw from 0 to max - min and adds min. The recording draw returns the span
// itself, the top of that range, so 2 to 5 asks for 3 and gives 5, and 7 to 7 asks for 0.
TEST(RandRange, DrawsFromMinToMaxInclusive) {
  std::vector<std::int64_t> spans;
  RandomDraw record = [&](std::int64_t span) {
    spans.push_back(span);
    return span;
  };
  EXPECT_EQ(randRange(2, 5, record), 5);
  EXPECT_EQ(randRange(7, 7, record), 7);
  EXPECT_EQ(randRange(-3, 1, record), 1);
  EXPECT_EQ(spans, (std::vector<std::int64_t>{3, 0, 4}));

  RandomDraw process = ProcessRandom();
  std::set<std::int64_t> seen;
  // With even draws, the chance that one of the four values is missing after 400 tries is about 4
  // times 0.75 to the power 400, too small to make the test fail by chance.
  for (int i = 0; i < 400; ++i) {
    const std::int64_t value = randRange(2, 5, process);
    ASSERT_GE(value, 2);
    ASSERT_LE(value, 5);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The default bounds of -1 mean no start-up pause, so a test can start the processor on its own
// thread without moving a clock.
config::QuillonConfig ConfigWith(std::vector<config::Rule> rules, std::string min_pause = "-1",
                                 std::string max_pause = "-1") {
  config::QuillonConfig config;
  config.globalFetchTime = "15m";
  config.rules = std::move(rules);
  config.minSleepStartupInSeconds = std::move(min_pause);
  config.maxSleepStartupInSeconds = std::move(max_pause);
  return config;
}

// The rule order is chosen on purpose: the refused rule stands before the last good one, which
// shows that a failing rule does not stop those after it. The collector name is matched in any
// letter case.
TEST(NewEventProcessor, GivesReadersToWinlogRulesTheFactoryAccepts) {
  ReaderFarm farm;
  CapturedLog log;
  WaitGroup wg;
  EventQueue events(kEventQueueCapacity);
  config::Rule winlog = MakeRule("Application");
  winlog.collector = "WinLog";
  config::Rule upper = MakeRule("System");
  upper.collector = "WINLOG";
  config::Rule syslog = MakeRule("Security");
  syslog.collector = "syslog";
  config::Rule none = MakeRule("Setup");
  none.collector = "";
  config::Rule bad_facility = MakeRule("");
  bad_facility.eventDetails.facility = 99;
  auto config =
      std::make_shared<const config::QuillonConfig>(ConfigWith({winlog, syslog, none, bad_facility, upper}));

  auto processor =
      NewEventProcessor(TestContext(), wg, config, log.Log(), events, {},
                        ProcessorEnvironment{.api_present = [] { return true; }, .factory = farm.Factory()});
  ASSERT_EQ(processor->LogSubscriptions.size(), 2u);
  EXPECT_EQ(processor->LogSubscriptions[0].log->Name(), "Application");
  EXPECT_EQ(processor->LogSubscriptions[0].rule, winlog);
  EXPECT_EQ(processor->LogSubscriptions[1].log->Name(), "System");
  EXPECT_TRUE(processor->IsWinAPIAvaliable);
  EXPECT_EQ(processor->eventCh, &events);
  // These are the two good rules and the one with the unknown facility. That one reaches the
  // factory with an empty name and is refused there.
  EXPECT_EQ(farm.Trees().size(), 3u);  // the skipped collectors never reach the factory
  EXPECT_EQ(
      log.Count({"ERROR", "txn-5678", "event log is missing a 'name'", "can not connect to eventlog API"}),
      1u)
      << log.Text();
}

// The whole processor over scripted readers, with a fake clock and a recorded pause draw.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorEnvironment Environment() {
    return ProcessorEnvironment{
        .clock = &clock_,
        .random =
            [this](std::int64_t span) {
              draws_.fetch_add(1);
              return span;  // always the longest pause
            },
        .api_present = [] { return true; },
        .factory = farm_.Factory(),
        .current_config =
            [this] {
              // A reload fetches the configuration on the processor's thread while the test may be
              // setting the next one, so both sides take the mutex.
              std::lock_guard lock(config_mutex_);
              return config_;
            },
        .read_status = [this] { return status_; },
        .checkpoints = &checkpoints_,
    };
  }
  void SetConfig(config::QuillonConfig config) {
    std::lock_guard lock(config_mutex_);
    // Puts a new object in place and leaves the old one unchanged, so a generation that still
    // holds the old configuration is not disturbed.
    config_ = std::make_shared<const config::QuillonConfig>(std::move(config));
  }
  void Init() { InitEventProcessor(ctx_, process_wg_, log_.Log(), reload_, events_, Environment()); }
  // Starts the processor on a thread of its own (its start waits for the pauses of the fake clock).
  std::thread InitAsync() {
    return std::thread([this] { Init(); });
  }
  void Shutdown() {
    // The tasks run until they are told to stop, so the wait would not end without the cancel
    // before it.
    ctx_->Cancel();
    process_wg_.Wait();
  }
  ~ProcessorTest() override {
    // The tasks use this fixture's log, clock and queue and must end before those members go. The
    // call is skipped once the context is cancelled, so a test that cancels by hand also has to
    // wait for the tasks itself.
    if (!ctx_->Cancelled()) Shutdown();
  }

  ContextPtr ctx_ = TestContext();
  WaitGroup process_wg_;
  CapturedLog log_;
  FakeClock clock_;
  std::atomic<int> draws_ = 0;
  ReaderFarm farm_;
  std::mutex config_mutex_;
  config::ConfigPtr config_;
  config::EvtStatusRead status_;
  config::CheckpointTracker checkpoints_;
  ReloadChannel reload_{kReloadChannelCapacity};
  EventQueue events_{kEventQueueCapacity};
};

TEST_F(ProcessorTest, RulesOnSeveralChannelsDeliverUntilShutdownClosesTheQueueOnce) {
  SetConfig(ConfigWith({MakeRule("Application", "app"), MakeRule("System", "sys")}));
  Init();
  auto readers = farm_.Readers();
  ASSERT_EQ(readers.size(), 2u);
  readers[0]->Push({MakeRecord("Application", 1, 100), MakeRecord("Application", 2, 101)});
  readers[1]->Push({MakeRecord("System", 7, 7036)});
  // The two rules deliver from separate tasks, so the order between their messages is open; a
  // multiset compares the content alone.
  std::multiset<std::string> delivered;
  for (int i = 0; i < 3; ++i) {
    auto message = events_.Receive();
    ASSERT_TRUE(message);
    delivered.insert(message->Channel + "/" + std::to_string(message->EventID) + "/" + message->OriginID);
  }
  EXPECT_EQ(delivered,
            (std::multiset<std::string>{"Application/100/app", "Application/101/app", "System/7036/sys"}));
  for (auto& reader : readers) reader->AwaitIdle();

  Shutdown();
  EXPECT_TRUE(events_.Closed());
  // At least one close, not exactly one, because the closing watcher and the reading task may both
  // close a reader.
  for (auto& reader : readers) EXPECT_GE(reader->Closes(), 1);
  EXPECT_EQ(log_.Count({"DEBUG", "txn-5678", "Cancel event processor"}), 1u);
  EXPECT_EQ(log_.Count({"INFO", "txn-5678", "run Application listener"}), 1u);
  // The line is logged for each rule even though a pause of -1 s does not sleep.
  EXPECT_EQ(log_.Count({"INFO", "txn-5678", "Sleeping For -1 Seconds...!"}), 2u);
  EXPECT_FALSE(events_.Close());  // the processor already closed it
}

TEST_F(ProcessorTest, StartsAfterTheStartupPausesAndSeedsTheTableFromTheStatusFile) {
  // "Gone" belongs to no rule and has to stay in the table. "Stale", seeded below before the
  // start, has to vanish, because the status file replaces what the table held.
  status_.status.LastEvtRecordID = {{"System", 5000}, {"Gone", 3}};
  status_.error = Error("JSONFailedToDeserialize");  // partly read: what was read is used
  checkpoints_.Seed({{"Stale", 1}});
  SetConfig(ConfigWith({MakeRule("system"), MakeRule("Application")}, "7", "7"));

  std::atomic<bool> returned = false;
  std::thread init([&] {
    Init();
    returned = true;
  });
  // Each of the two rules has a task of its own, so two sleepers mean that both are in their
  // start-up pause. Only then is it certain that no reader has been opened too early.
  clock_.AwaitSleepers(2);
  EXPECT_FALSE(returned);
  for (auto& reader : farm_.Readers()) EXPECT_EQ(reader->Opens(), 0);
  // Both bounds are 7, so this single step ends both pauses.
  clock_.Advance(seconds(7));
  init.join();
  EXPECT_TRUE(returned);
  for (auto& reader : farm_.Readers()) EXPECT_EQ(reader->Opens(), 1);
  EXPECT_EQ(log_.Count({"INFO", "Sleeping For 7 Seconds...!"}), 2u);

  auto trees = farm_.Trees();
  ASSERT_EQ(trees.size(), 2u);
  // The rule says "system" and the file "System", yet the position 5000 is found. Application has
  // no entry and starts from 0.
  EXPECT_EQ(*trees[0].Find("record_id")->AsUnsigned(), 5000u);
  EXPECT_EQ(*trees[1].Find("record_id")->AsUnsigned(), 0u);
  auto table = checkpoints_.Checkpoints();
  std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.ChannelName < b.ChannelName; });
  EXPECT_EQ(table, (std::vector<config::LastEvtAccess>{{"Gone", 3}, {"System", 5000}}));
  // No delivery known: one warning per rule without a fetch time that has no resume point either.
  EXPECT_EQ(log_.Count({"WARN", "The LastSuccessEvent field seems to be zero"}), 1u);
}

// Follows one reload from end to end: the old readers are closed, a new reader is made but not
// opened before its own pause is over, and the queue stays open throughout.
TEST_F(ProcessorTest, AReloadClosesAllReadersAndStartsANewGenerationWhileTheQueueStaysOpen) {
  SetConfig(ConfigWith({MakeRule("Application"), MakeRule("System")}, "3", "3"));
  std::thread init = InitAsync();
  clock_.AwaitSleepers(2);
  clock_.Advance(seconds(3));
  init.join();
  auto first = farm_.Readers();
  ASSERT_EQ(first.size(), 2u);
  for (auto& reader : first) reader->AwaitIdle();

  SetConfig(ConfigWith({MakeRule("Security", "new")}, "3", "3"));
  ASSERT_EQ(reload_.Send(ReloadSignal{}), SendResult::kSent);
  // The new task sleeping is the sign that the old generation has ended and the new one is built.
  // Without this wait the checks below would race with the reload.
  clock_.AwaitSleepers(1);  // the new generation's task pauses again
  for (auto& reader : first) EXPECT_GE(reader->Closes(), 1);
  EXPECT_EQ(log_.Count({"DEBUG", "txn-5678", "Reload event processor"}), 1u);
  EXPECT_FALSE(events_.Closed());
  EXPECT_EQ(farm_.Readers().size(), 3u);
  EXPECT_EQ(farm_.Readers()[2]->Opens(), 0);

  clock_.Advance(seconds(3));
  auto security = farm_.Readers()[2];
  security->AwaitOpen();
  security->Push({MakeRecord("Security", 9, 4624)});
  auto message = events_.Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->OriginID, "new");
  EXPECT_EQ(first[0]->Opens(), 1);  // the old readers are not reopened
}

// The fake clock is not advanced, so only the cancel can end the pause of 600 s. The test joins
// its own start thread before it waits for the tasks, and so cancels by hand instead of calling
// Shutdown.
TEST_F(ProcessorTest, AShutdownDuringTheStartupPauseEndsTheTasksAtOnce) {
  SetConfig(ConfigWith({MakeRule("Application")}, "600", "600"));
  std::thread init = InitAsync();
  clock_.AwaitSleepers(1);
  ctx_->Cancel();
  init.join();
  process_wg_.Wait();
  EXPECT_TRUE(events_.Closed());
  EXPECT_EQ(farm_.Readers()[0]->Opens(), 0);
}

// A clock whose sleeps last until the test lets them end: the pauses a task takes are seen exactly.
class GatedClock final : public Clock {
 public:
  SystemTime Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepFor(nanoseconds duration, const ContextPtr& context) override {
    // The callback takes mutex_, so the subscription is made before this thread locks it;
    // otherwise a callback run at once would block for good. At the end the lock goes first and
    // the subscription after it.
    CancelSubscription wake(context, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    pauses_.push_back(duration);
    // Pauses are numbered from 1 and pause n ends once n releases were given. A release made
    // before its pause begins is kept, and that pause then ends at once.
    const std::size_t mine = pauses_.size();
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine || (context && context->Cancelled()); });
    // A pause that was released counts as slept even if the context was cancelled as well; one
    // that was only cancelled returns false and leaves the time alone.
    if (released_ < mine) return false;
    now_ += duration;
    return true;
  }
  // The pauses begun so far, once there are at least `count`.
  std::vector<nanoseconds> AwaitPauses(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pauses_.size() >= count; });
    return pauses_;
  }
  // Ends the pause at hand (or the next one).
  void Release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SystemTime now_ = SystemTime(std::chrono::seconds(1'700'000'000));
  std::vector<nanoseconds> pauses_;
  std::size_t released_ = 0;
};

// Reading tasks that lose their reader: every sleep of the processor is a pause between attempts
// (the configurations have no start-up pause).
class ReaderRecoveryTest : public ProcessorTest {
 protected:
  // The tasks end before the clock they sleep on goes.
  ~ReaderRecoveryTest() override {
    // The base destructor would shut down too, but by then gated_ is destroyed. After this call it
    // finds the context cancelled and does nothing.
    if (!ctx_->Cancelled()) Shutdown();
  }
  // Hides the base's Init instead of overriding it, so InitAsync would still start the processor
  // on the fake clock. Only the clock differs from the base environment.
  void Init() {
    ProcessorEnvironment environment = Environment();
    environment.clock = &gated_;
    InitEventProcessor(ctx_, process_wg_, log_.Log(), reload_, events_, environment);
  }
  // The index follows the order in which readers were made, across rules and generations. The wait
  // has no time limit, so a reader that is not made hangs the test.
  std::shared_ptr<ScriptedReader> AwaitReader(std::size_t index) {
    for (;;) {
      auto readers = farm_.Readers();
      if (readers.size() > index) return readers[index];
      std::this_thread::yield();
    }
  }
  std::size_t CountWithin(std::initializer_list<std::string_view> parts, std::size_t expected) {
    // A task writes its line after the step the test waits for; give it time on a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_.Count(parts) < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counts again after the deadline, so a failing check shows the real number, and also catches
    // more lines than expected.
    return log_.Count(parts);
  }

  GatedClock gated_;
};

TEST_F(ReaderRecoveryTest, AReadErrorGetsANewReaderAfterTheLastRecordTakenWhileOtherRulesGoOn) {
  SetConfig(ConfigWith({MakeRule("Application"), MakeRule("System")}));
  Init();
  auto readers = farm_.Readers();
  ASSERT_EQ(readers.size(), 2u);
  readers[0]->Push({MakeRecord("Application", 1, 1), MakeRecord("Application", 2, 2)});
  // The error is queued behind two records, so the task has taken record 2 when its reader fails.
  readers[0]->PushError("The RPC server is unavailable.");
  for (std::int64_t id : {1, 2}) {
    auto message = events_.Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->EventID, id);
  }
  EXPECT_EQ(gated_.AwaitPauses(1), std::vector<nanoseconds>{seconds(1)});
  // The failed reader is replaced only after the pause; the other rule reads on meanwhile.
  EXPECT_EQ(farm_.Readers().size(), 2u);
  readers[1]->Push({MakeRecord("System", 7, 7036)});
  auto system = events_.Receive();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->Channel, "System");

  gated_.Release();
  // Index 2 is the third reader made: the first two belong to the rules at the start, and this one
  // replaces the reader that failed.
  auto renewed = AwaitReader(2);
  renewed->AwaitOpen();
  EXPECT_EQ(renewed->Name(), "Application");
  EXPECT_GE(readers[0]->Closes(), 1);
  // The new reader reads every record after the last one taken, whatever its age.
  const eventlog::ConfigTree tree = farm_.Trees()[2];
  EXPECT_EQ(*tree.Find("record_id")->AsUnsigned(), 2u);
  EXPECT_EQ(*tree.Find("ignore_older")->AsDuration(), nanoseconds::zero());
  renewed->Push({MakeRecord("Application", 3, 3)});
  auto resumed = events_.Receive();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->EventID, 3);

  // Counted without waiting, which relies on the task logging a failure before it begins the pause
  // awaited above. The recovery line comes after the open and so needs CountWithin.
  EXPECT_EQ(log_.Count({"ERROR", "txn-5678", "The RPC server is unavailable. event read error"}), 1u);
  EXPECT_EQ(
      CountWithin({"INFO", "txn-5678", "reader of channel Application recovered: reading after record 2"}, 1),
      1u)
      << log_.Text();
  EXPECT_EQ(log_.Count({"can't close eventlog subscription"}), 0u);
}

TEST_F(ReaderRecoveryTest, PausesDoubleUpToAMinuteAndTheFailureIsLoggedAtErrorOnce) {
  // The hook applies to each new Application reader until it is replaced, so every renewal fails
  // to open as the first reader did.
  farm_.OnNew("Application",
              [](ScriptedReader& reader) { reader.FailOpen("The specified channel could not be found."); });
  SetConfig(ConfigWith({MakeRule("Application")}));
  Init();
  const std::vector<nanoseconds> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(16),
                                             seconds(32), seconds(60), seconds(60), seconds(60)};
  // Releases the first eight of nine pauses; the ninth is awaited but held. That makes nine
  // readers, one from the start and one for each release, with one line at ERROR and eight at
  // DEBUG.
  for (std::size_t attempt = 1; attempt < expected.size(); ++attempt) {
    gated_.AwaitPauses(attempt);
    gated_.Release();
  }
  EXPECT_EQ(gated_.AwaitPauses(expected.size()), expected);
  // Each attempt made a new reader and tried to open it.
  EXPECT_EQ(farm_.Readers().size(), expected.size());
  EXPECT_EQ(log_.Count({"ERROR", "The specified channel could not be found."}), 1u) << log_.Text();
  EXPECT_EQ(log_.Count({"DEBUG",
                        "reader of channel Application still fails: The specified channel could not "
                        "be found."}),
            expected.size() - 1);

  // The channel appears: the next attempt reads, from the look-back window as nothing was read yet.
  farm_.OnNew("Application", [](ScriptedReader&) {});
  // The hook was changed before this release, so the tenth reader, at index 9, is the first that
  // opens.
  gated_.Release();
  auto renewed = AwaitReader(expected.size());
  renewed->AwaitOpen();
  // No record was ever taken, so there is no position to resume from and the look-back is the
  // global fetch time of 15 minutes set by ConfigWith.
  EXPECT_EQ(*farm_.Trees().back().Find("ignore_older")->AsDuration(), minutes(15));
  renewed->Push({MakeRecord("Application", 1, 1)});
  EXPECT_TRUE(events_.Receive());
  EXPECT_EQ(CountWithin({"INFO", "reader of channel Application recovered: reading its look-back window"}, 1),
            1u);
  // A later failure is a new one: said at ERROR again, and the pauses start again from a second.
  renewed->PushError("The RPC server is unavailable.");
  // Without a reset after the recovery, the tenth pause would be 60 s.
  EXPECT_EQ(gated_.AwaitPauses(expected.size() + 1).back(), seconds(1));
  EXPECT_EQ(log_.Count({"ERROR", "The RPC server is unavailable. event read error"}), 1u);
}

TEST_F(ReaderRecoveryTest, AReloadOrAStopEndsThePauseAtOnce) {
  SetConfig(ConfigWith({MakeRule("Application")}));
  Init();
  auto first = farm_.Readers()[0];
  first->Push({MakeRecord("Application", 5, 5)});
  ASSERT_TRUE(events_.Receive());
  first->PushError("The RPC server is unavailable.");
  // This pause is not released, so the reload has to end it.
  gated_.AwaitPauses(1);

  // The reload does not wait for the pause: the new generation's reader resumes after record 5.
  farm_.OnNew("Application", [](ScriptedReader& reader) { reader.PushError("The handle is invalid."); });
  // The hook set above makes the new generation's reader fail on its first read, which leads to
  // the second pause further down.
  ASSERT_EQ(reload_.Send(ReloadSignal{}), SendResult::kSent);
  auto reloaded = AwaitReader(1);
  reloaded->AwaitOpen();
  EXPECT_EQ(*farm_.Trees()[1].Find("record_id")->AsUnsigned(), 5u);
  // The new generation starts with a fresh reader, which is not a recovery of the old one.
  EXPECT_EQ(log_.Count({"recovered"}), 0u);

  // Its read fails at once; the stop ends that pause and the process with it.
  EXPECT_EQ(gated_.AwaitPauses(2).size(), 2u);
  Shutdown();
  EXPECT_TRUE(events_.Closed());
  // A third reader would mean that the task took the cancelled pause for a finished one and tried
  // again.
  EXPECT_EQ(farm_.Readers().size(), 2u);
  EXPECT_FALSE(reloaded->IsOpen());
}

TEST(ReaderHealth, FollowsTheTaskThroughAFailureAndItsRecovery) {
  ReaderFarm farm;
  CapturedLog log;
  GatedClock clock;
  WaitGroup wg;
  EventQueue events(kEventQueueCapacity);
  config::CheckpointTracker checkpoints;
  auto config = std::make_shared<const config::QuillonConfig>(ConfigWith({MakeRule("Application")}));
  ContextPtr ctx = TestContext();
  auto processor = NewEventProcessor(ctx, wg, config, log.Log(), events, {},
                                     ProcessorEnvironment{.clock = &clock,
                                                          .api_present = [] { return true; },
                                                          .factory = farm.Factory(),
                                                          .checkpoints = &checkpoints});
  ASSERT_EQ(processor->LogSubscriptions.size(), 1u);
  ReaderHealth& health = *processor->LogSubscriptions[0].health;
  // Building the processor does not start the tasks, so the state stays at its first value until
  // Run.
  EXPECT_EQ(health.Load().state, ReaderHealth::State::kStarting);
  processor->Run(ctx);
  farm.Readers()[0]->AwaitIdle();
  EXPECT_EQ(health.Load().state, ReaderHealth::State::kReading);

  farm.Readers()[0]->PushError("The RPC server is unavailable.");
  // The failure is recorded before the pause begins, so the snapshot taken next is complete.
  clock.AwaitPauses(1);
  ReaderHealth::Snapshot failing = health.Load();
  EXPECT_EQ(StateName(failing.state), "retrying");
  EXPECT_EQ(failing.lastError, "The RPC server is unavailable.");
  // The gated clock moves only when a pause is released, so the present is still the time of the
  // failure.
  EXPECT_EQ(failing.lastErrorTime, clock.Now());
  EXPECT_EQ(failing.failures, 1u);

  clock.Release();
  while (farm.Readers().size() < 2) std::this_thread::yield();
  farm.Readers()[1]->AwaitIdle();
  ReaderHealth::Snapshot recovered = health.Load();
  EXPECT_EQ(recovered.state, ReaderHealth::State::kReading);
  EXPECT_EQ(recovered.recoveries, 1u);
  EXPECT_EQ(recovered.lastError, "The RPC server is unavailable.");  // kept for whoever asks later

  ctx->Cancel();
  // The stopped state is written by the task as it ends, so it can be checked only after this
  // wait.
  wg.Wait();
  EXPECT_EQ(health.Load().state, ReaderHealth::State::kStopped);
}

TEST(RenewableReader, AReplacementMadeWhileTheReaderIsClosedIsClosedAndRefused) {
  ReaderFarm farm;
  auto first = farm.Factory()(eventlog::ConfigTree{{"name", "Application"}, {"record_id", 0u}});
  ASSERT_TRUE(first);
  // The maker below needs the reader that is being constructed with it, so it goes through this
  // pointer. The constructor only stores the maker; the pointer is set before the first Renew
  // calls it.
  RenewableReader* renewable = nullptr;
  const ReaderFactory factory = farm.Factory();
  RenewableReader reader(*std::move(first), eventlog::ConfigTree{{"name", "Application"}, {"record_id", 0u}},
                         [&](const eventlog::ConfigTree& tree) {
                           (void)renewable->Close();  // the closing watcher, while the reader is made
                           return factory(tree);
                         });
  renewable = &reader;
  // Renew finds the reader open and calls the maker, which closes it and then makes a second
  // reader. The second look at closed_ refuses that reader and closes it, so both have been
  // closed. This also needs Renew to call the maker without its lock, because Close takes the same
  // one.
  EXPECT_FALSE(reader.Renew(7u));
  ASSERT_EQ(farm.Readers().size(), 2u);
  EXPECT_GE(farm.Readers()[0]->Closes(), 1);
  EXPECT_GE(farm.Readers()[1]->Closes(), 1);
  // Once closed, nothing more is made.
  EXPECT_FALSE(reader.Renew(7u));
  EXPECT_EQ(farm.Readers().size(), 2u);
}

TEST_F(ProcessorTest, AnOpenFailureIsLoggedWithTheRuleAndOtherRulesRun) {
  farm_.OnNew("Application",
              [](ScriptedReader& reader) { reader.FailOpen("The specified channel could not be found."); });
  config::Rule broken = MakeRule("Application");
  broken.description = "broken rule";
  SetConfig(ConfigWith({broken, MakeRule("System")}));
  Init();
  // The line has to name the rule's description and channel beside the error, which tells an
  // operator which rule to correct.
  auto open_failures = [&] {
    return log_.Count({"ERROR", "txn-5678", "The specified channel could not be found.",
                       "event read error: Check configuration for rule with description: broken rule and "
                       "channel: Application."});
  };
  // The reading task logs the failure after Init has returned; give it time on a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_failures() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(open_failures(), 1u) << log_.Text();
  // The second reader belongs to the System rule and still delivers while the broken rule keeps
  // failing.
  farm_.Readers()[1]->Push({MakeRecord("System", 1, 7036)});
  EXPECT_TRUE(events_.Receive());
}

TEST_F(ProcessorTest, AReaderWhoseOpenCompletesAfterCancellationIsClosed) {
  // The open is held until ReleaseOpen, which leaves room for the cancel to arrive in the middle
  // of it.
  farm_.OnNew("Application", [](ScriptedReader& reader) { reader.HoldOpen(); });
  SetConfig(ConfigWith({MakeRule("Application")}));
  std::thread init = InitAsync();
  auto reader = [&] {
    for (;;) {
      auto readers = farm_.Readers();
      if (!readers.empty()) return readers[0];
      std::this_thread::yield();
    }
  }();
  reader->AwaitOpen();
  ctx_->Cancel();
  // The closing watcher has closed the reader before its open completed.
  while (reader->Closes() == 0) std::this_thread::yield();
  // The open completes on a reader that was already closed, so the earlier close is not enough:
  // the task has to notice the cancel and close the reader again.
  reader->ReleaseOpen();
  init.join();
  process_wg_.Wait();
  EXPECT_FALSE(reader->IsOpen());
  EXPECT_TRUE(events_.Closed());
}

// A configuration whose only rule has another collector gives a generation without tasks. It must
// neither end the processor nor close the queue, or the reload below could not bring in a working
// rule.
TEST_F(ProcessorTest, WithoutRulesTheGenerationIdlesUntilReloadOrShutdown) {
  config::Rule syslog = MakeRule("Application");
  syslog.collector = "syslog";
  SetConfig(ConfigWith({syslog}));
  Init();
  EXPECT_EQ(log_.Count({"ERROR", "txn-5678", "no logs to listen to"}), 1u);
  SetConfig(ConfigWith({MakeRule("Application")}));
  reload_.Send(ReloadSignal{});
  while (farm_.Readers().empty() || farm_.Readers()[0]->Opens() == 0) std::this_thread::yield();
  farm_.Readers()[0]->Push({MakeRecord("Application", 1, 1)});
  EXPECT_TRUE(events_.Receive());
  Shutdown();
  EXPECT_TRUE(events_.Closed());
}

TEST_F(ProcessorTest, ShutdownEndsATaskBlockedOnAFullQueue) {
  SetConfig(ConfigWith({MakeRule("Application")}));
  Init();
  std::vector<eventlog::Record> batch;
  // One record more than the queue holds, and nothing receives, so the task blocks while sending
  // the last one.
  for (std::uint64_t id = 1; id <= kEventQueueCapacity + 1; ++id)
    batch.push_back(MakeRecord("Application", id, 1));
  farm_.Readers()[0]->Push(batch);
  while (events_.Size() < kEventQueueCapacity) std::this_thread::yield();
  Shutdown();  // returns only once the blocked task has ended
  EXPECT_TRUE(events_.Closed());
  // The blocked message is given up at shutdown; it is not squeezed in, and those already queued
  // remain.
  EXPECT_EQ(events_.Size(), kEventQueueCapacity);
}

}  // namespace
}  // namespace quillon::processor
