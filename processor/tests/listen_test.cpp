/*
 * Checks how event records are chosen, completed and handed on. Table-driven cases call the
 * filter, rule and message functions directly, while the threaded cases run listen in the
 * background on a scripted reader. There a test pushes records into the reader, takes the
 * resulting messages from the queue, and compares queue contents, log lines and checkpoint
 * positions. Start must come before records can flow, and a lookup has to be set before Start
 * because the new thread uses it. Checkpoints move as the tickets of taken messages are answered,
 * so the order of those calls is part of what is tested.
 */
#include "processor/listen.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "processor/tests/processor_test_util.h"

namespace quillon::processor {
namespace {

using testing::CapturedLog;
using testing::MakeFilter;
using testing::MakeRecord;
using testing::MakeRule;
using testing::ScriptedReader;

// The reader pointer is null, so the result suits functions that look at the rule alone. It must
// not be passed to listen without a reader being filled in, as Start does.
LogSubscription SubscriptionWith(std::vector<config::Filter> filters) {
  LogSubscription subscription{nullptr, MakeRule("Application")};
  subscription.rule.filters = std::move(filters);
  return subscription;
}

TEST(FiltersPass, TestsTheFieldsTextWithUnanchoredSearches) {
  // Record: provider "Test-Provider", channel "Application", message "Disk C: is full".
  const eventlog::Record record = MakeRecord("Application", 1, 10, "Warning", "Disk C: is full");
  // MakeFilter takes the field, the pattern that must be found and the pattern that must not. With
  // "Disk" and "full" the first is found but so is the second, so the record is dropped.
  // "Provider" is found inside "Test-Provider", while "^Provider" fails because the text starts
  // with "Test-". An absent pattern is not tested, which differs from an empty one that matches
  // any text.
  const struct {
    std::string name;
    std::vector<config::Filter> filters;
    bool kept;
  } cases[] = {
      {"no filters", {}, true},
      {"source positive", {MakeFilter("source", "Provider", std::nullopt)}, true},
      {"source positive misses", {MakeFilter("source", "^Provider", std::nullopt)}, false},
      {"facility positive", {MakeFilter("facility", "^Application$", std::nullopt)}, true},
      {"description positive", {MakeFilter("description", "C: is", std::nullopt)}, true},
      {"description negative", {MakeFilter("description", std::nullopt, "full")}, false},
      {"description negative misses", {MakeFilter("description", std::nullopt, "empty")}, true},
      {"both patterns", {MakeFilter("description", "Disk", "full")}, false},
      {"both patterns pass", {MakeFilter("description", "Disk", "empty")}, true},
      {"neither pattern", {MakeFilter("description", std::nullopt, std::nullopt)}, true},
      {"empty positive pattern matches all", {MakeFilter("source", "", std::nullopt)}, true},
      {"all filters must pass",
       {MakeFilter("source", "Test", std::nullopt), MakeFilter("facility", "System", std::nullopt)},
       false},
      // Field names compare exactly: any other field tests the empty text.
      {"Source tests the empty text with ^$", {MakeFilter("Source", "^$", std::nullopt)}, true},
      {"Source tests the empty text with .*", {MakeFilter("Source", ".*", std::nullopt)}, true},
      {"Source with a pattern that needs characters", {MakeFilter("Source", "Test", std::nullopt)}, false},
      {"Source negative .* drops all", {MakeFilter("Source", std::nullopt, ".*")}, false},
      {"unknown field", {MakeFilter("level", "Warning", std::nullopt)}, false},
  };
  for (const auto& c : cases) {
    // The last argument says the API is present. That switches off the source, severity and id
    // checks, so the filters alone decide the result.
    EXPECT_EQ(filtersPass(SubscriptionWith(c.filters), record, true), c.kept) << c.name;
  }
}

TEST(FiltersPass, DescriptionTestsTheMessageAsReadBeforeCompletion) {
  const LogSubscription subscription =
      SubscriptionWith({MakeFilter("description", "logged on", std::nullopt)});
  eventlog::Record record = MakeRecord("Security", 1, 4624, "Information", "");
  // The message is still empty here and "logged on" needs characters, so the record is dropped
  // even though a lookup might later have supplied a matching text.
  EXPECT_FALSE(filtersPass(subscription, record, true));
  record.Message = "An account was logged on";
  EXPECT_TRUE(filtersPass(subscription, record, true));
}

TEST(RegexCheck, ComparesTheOutcomeWithTheExpectation) {
  const config::Regexp pattern = *config::Regexp::Compile(R"(\d{4})");
  EXPECT_TRUE(regexCheck(pattern, "event 4624 seen", true));
  // The last argument is the wanted outcome, and the result is whether the search came out that
  // way. "4624" satisfies four digits, so expecting no match gives false. A negative filter can
  // thus use the same function as a positive one.
  EXPECT_FALSE(regexCheck(pattern, "event 4624 seen", false));
  EXPECT_FALSE(regexCheck(pattern, "no number", true));
  EXPECT_TRUE(regexCheck(pattern, "no number", false));
}

TEST(IsEventlogValid, ChecksSourceSeverityAndIdsOnlyWithoutTheAPI) {
  // Severity names are compared as numbers: "Warning" passes with {3, 4} and {4} but not with {3},
  // so it counts as 4. An empty source accepts any provider, whereas an empty severity or id list
  // accepts nothing. Ids are compared as whole texts, so 100 is not found in {"0100"}, and a range
  // such as "100-200" does not cover 150.
  const struct {
    std::string name;
    std::string source;
    std::vector<std::int64_t> severity;
    std::vector<std::string> event_ids;
    eventlog::Record record;
    bool valid;
  } cases[] = {
      {"all match", "Test-Provider", {3, 4}, {"100", "200"}, MakeRecord("System", 1, 200, "Warning"), true},
      {"empty source takes any", "", {4}, {"200"}, MakeRecord("System", 1, 200, "Warning"), true},
      {"other source", "test-provider", {4}, {"200"}, MakeRecord("System", 1, 200, "Warning"), false},
      {"severity not listed", "", {3}, {"200"}, MakeRecord("System", 1, 200, "Warning"), false},
      {"Verbose counts as 0", "", {0}, {"200"}, MakeRecord("System", 1, 200, "Verbose"), true},
      {"empty severity list", "", {}, {"200"}, MakeRecord("System", 1, 200, "Warning"), false},
      {"empty id list", "", {4}, {}, MakeRecord("System", 1, 200, "Warning"), false},
      {"ids are texts: 0100 is not 100", "", {4}, {"0100"}, MakeRecord("System", 1, 100, "Warning"), false},
      {"ids are not trimmed", "", {4}, {" 100"}, MakeRecord("System", 1, 100, "Warning"), false},
      {"id range texts do not match", "", {4}, {"100-200"}, MakeRecord("System", 1, 150, "Warning"), false},
  };
  for (const auto& c : cases) {
    LogSubscription subscription{nullptr, MakeRule("System")};
    subscription.rule.eventDetails.source = c.source;
    subscription.rule.eventDetails.severity = c.severity;
    subscription.rule.eventDetails.eventIDs = c.event_ids;
    EXPECT_EQ(isEventlogValid(subscription, c.record, false), c.valid) << c.name;
    // The same inputs pass with the API present, including the rows that fail without it.
    EXPECT_TRUE(isEventlogValid(subscription, c.record, true)) << c.name;
    // filtersPass applies the rule's checks itself when the API is absent, so a caller gets both
    // decisions from one call.
    EXPECT_EQ(filtersPass(subscription, c.record, false), c.valid) << c.name;
  }
}

// Runs listen on its own thread over a scripted reader.
class ListenTest : public ::testing::Test {
 protected:
  // The reader and the checkpoint lane are filled in before the thread starts, so listen sees a
  // complete subscription and no lock is needed for this setup.
  void Start(LogSubscription subscription, bool api_present = true) {
    subscription_ = std::move(subscription);
    subscription_.log = reader_;
    subscription_.lane = checkpoints_.Register(subscription_.rule.eventDetails.channel, "rule");
    // The lambda uses the fixture through this, so the thread has to be joined before the members
    // are destroyed.
    task_ = std::thread([this, api_present] {
      listen(ctx_, queue_, subscription_, log_.Log(), api_present,
             ListenEnvironment{.checkpoints = &checkpoints_, .lookup = lookup_});
      finished_ = true;
    });
  }
  // Cancelling the context frees a hand-over that waits on a full queue, and closing the reader
  // ends the input. Both come before the join, which could otherwise wait forever. The joinable
  // check is for tests that have already joined the thread, since a second join would throw.
  void Stop() {
    ctx_->Cancel();
    reader_->Close();
    if (task_.joinable()) task_.join();
  }
  // Members are destroyed after this body has run, so listen has returned before the queue, log
  // and tracker go away. Destroying a thread that is still joinable would also terminate the
  // program.
  ~ListenTest() override { Stop(); }

  // Can return fewer messages than asked for, because it stops when Receive yields nothing.
  // Callers therefore check the size before they index the result.
  std::vector<EventLogMessage> Take(std::size_t count) {
    std::vector<EventLogMessage> taken;
    while (taken.size() < count) {
      auto message = queue_.Receive();
      if (!message) break;
      taken.push_back(std::move(*message));
    }
    return taken;
  }

  // The transaction id set here is expected in the error line that listen logs. WithCancel comes
  // last so that ctx_ is the context the tests can cancel.
  ContextPtr ctx_ = Context::Background()->WithTransactionId("txn-1234")->WithCancel();
  EventQueue queue_{kEventQueueCapacity};
  std::shared_ptr<ScriptedReader> reader_ = std::make_shared<ScriptedReader>("Application");
  LogSubscription subscription_;
  config::CheckpointTracker checkpoints_;
  MessageLookup lookup_;
  CapturedLog log_;
  std::thread task_;
  // Written by the listening thread and read by the test thread while listen may still be running,
  // hence atomic.
  std::atomic<bool> finished_ = false;
};

TEST_F(ListenTest, HandsOverKeptRecordsInOrderWithTheRulesOriginAndAccountsForEveryRecordRead) {
  LogSubscription subscription{nullptr, MakeRule("application", "origin-9")};
  subscription.rule.filters = {MakeFilter("description", std::nullopt, "^skip")};
  Start(subscription);
  reader_->Push({MakeRecord("Application", 10, 1, "Information", "first"),
                 MakeRecord("Application", 11, 2, "Information", "skip me"),
                 MakeRecord("Application", 12, 3, "Error", "third")});
  reader_->Push({MakeRecord("Application", 13, 4, "Warning", "skip this too")});

  std::vector<EventLogMessage> messages = Take(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Message, "first");
  EXPECT_EQ(messages[0].OriginID, "origin-9");
  EXPECT_EQ(messages[0].EventID, 1);
  EXPECT_EQ(messages[1].Message, "third");
  EXPECT_EQ(messages[1].Severity, 3);
  // Record 13 is filtered out and never reaches the queue, so taking two messages does not show
  // that it was handled. Waiting for the reader to go idle does.
  reader_->AwaitIdle();
  // The kept records hold the channel's checkpoint until they are answered; then the filtered-out
  // last record moves it too. The entry takes the name the reader reports.
  EXPECT_EQ(checkpoints_.Checkpoints(), (std::vector<config::LastEvtAccess>{{"Application", 9, 13}}));
  // Record 12 is answered before record 10. The position stays at 9, one before the oldest
  // unanswered record, so a restart would not skip record 10.
  messages[1].Tickets.CompleteDelivered();
  EXPECT_EQ(checkpoints_.Checkpoints(), (std::vector<config::LastEvtAccess>{{"Application", 9, 13}}));
  // A refusal counts as an answer too. With 10 and 12 both settled, nothing holds the position
  // back and it goes from 9 straight to 13, past the dropped records 11 and 13.
  messages[0].Tickets.CompleteRefused();
  EXPECT_EQ(checkpoints_.Checkpoints(), (std::vector<config::LastEvtAccess>{{"Application", 13}}));
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_EQ(log_.Count({"DEBUG", "Initial event captured data : ", "EventRecord {", "Message:first"}), 1u);
}

TEST_F(ListenTest, CompletesAnEmptyMessageFromTheLookup) {
  // Filled on the listening thread and read here without a lock. That works because the lookup
  // finishes before its message is queued, and the test reads the list after taking that message.
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  lookup_ = [&](const std::string& channel, std::uint64_t record_id, logging::Log&) -> Result<std::string> {
    asked.emplace_back(channel, record_id);
    return std::string("looked up text");
  };
  Start({nullptr, MakeRule("Security")});
  eventlog::Record record = MakeRecord("Security", 42, 4624, "Information", "");
  // Gives the record a usable fallback text, "alice", so the test also shows that a successful
  // lookup wins over the event data.
  record.EventData.Pairs = {{"TargetUserName", "alice"}};
  reader_->Push({record});

  auto messages = Take(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Message, "looked up text");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint64_t>>{{"Security", 42}}));
  for (std::string_view label : {"Event without message : ", "Event data with message : "}) {
    EXPECT_EQ(log_.Count({"DEBUG", label, "EventRecord {"}), 1u) << label;
  }
  EXPECT_EQ(log_.Count({"Still Event without message : "}), 0u);
}

TEST_F(ListenTest, RecordsKeptBeforeALookupAreHandedOverBeforeItRuns) {
  // Carries the queue size from the listening thread to the test. A promise can be set once, so
  // the batch holds a single record with an empty message.
  std::promise<std::size_t> queued_at_lookup;
  lookup_ = [&](const std::string&, std::uint64_t, logging::Log&) -> Result<std::string> {
    queued_at_lookup.set_value(queue_.Size());
    return std::string("looked up");
  };
  Start({nullptr, MakeRule("Security")});
  // Records 1 and 2 have their text and record 3 needs a lookup, so the queue must hold 2 when the
  // lookup runs. If the whole batch were held back, a slow lookup would delay records that are
  // already complete. Record 4 still follows in order.
  reader_->Push({MakeRecord("Security", 1, 1, "Information", "first"),
                 MakeRecord("Security", 2, 2, "Information", "second"),
                 MakeRecord("Security", 3, 3, "Information", ""),
                 MakeRecord("Security", 4, 4, "Information", "fourth")});
  // Nothing is taken from the queue before the lookup has run.
  EXPECT_EQ(queued_at_lookup.get_future().get(), 2u);

  std::vector<std::string> texts;
  for (const EventLogMessage& message : Take(4)) texts.push_back(message.Message);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "looked up", "fourth"}));
}

TEST_F(ListenTest, FallsBackToTheEventDataValuesJoinedByBlanks) {
  lookup_ = [](const std::string&, std::uint64_t, logging::Log&) -> Result<std::string> {
    return Fail("no publisher metadata");
  };
  Start({nullptr, MakeRule("Security")});
  eventlog::Record with_data = MakeRecord("Security", 5, 4625, "Information", "");
  // The values are joined and the names ignored, so even the pair without a name adds its "3".
  with_data.EventData.Pairs = {{"TargetUserName", "alice"}, {"TargetSid", "S-1-5-21"}, {"", "3"}};
  // Two empty values must give an empty message, not the single blank that plain joining would
  // leave.
  eventlog::Record empty_values = MakeRecord("Security", 6, 4625, "Information", "");
  empty_values.EventData.Pairs = {{"a", ""}, {"b", ""}};
  eventlog::Record no_data = MakeRecord("Security", 7, 4625, "Information", "");
  reader_->Push({with_data, empty_values, no_data});

  auto messages = Take(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Message, "alice S-1-5-21 3");
  // A record is never dropped for lack of a message.
  EXPECT_EQ(messages[1].Message, "");
  EXPECT_EQ(messages[2].Message, "");
  // The line is logged for each of the three failed lookups, but the final message line below
  // appears for the one record whose data gave a text.
  EXPECT_EQ(log_.Count({"Still Event without message : "}), 3u);
  EXPECT_EQ(log_.Count({"Final created message : ", "Message:alice S-1-5-21 3"}), 1u);
}

TEST(CompleteMessage, TakesTheUserDataValuesWhenTheEventDataHasNone) {
  const MessageLookup no_publisher = [](const std::string&, std::uint64_t,
                                        logging::Log&) -> Result<std::string> {
    return Fail("no publisher metadata");
  };
  const struct {
    std::string name;
    eventlog::PairList event_data;
    eventlog::PairList user_data;
    std::string message;
  } cases[] = {
      {"event data wins over user data", {{"TargetUserName", "alice"}}, {{"User", "bob"}}, "alice"},
      {"no event data",
       {},
       {{"Channel", "System"}, {"BackupPath", "C:\\backup.evtx"}},
       "System C:\\backup.evtx"},
      {"event data without a value", {{"a", ""}, {"b", ""}}, {{"Param", "x"}, {"", "2"}}, "x 2"},
      {"neither", {}, {}, ""},
      {"user data without a value", {}, {{"a", ""}}, ""},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // The channel and record number are both set, so the lookup is tried and fails, which leads to
    // the fallback under test.
    eventlog::Record record = MakeRecord("System", 104, 104, "Information", "");
    record.EventData.Pairs = c.event_data;
    record.UserData.Name = {"http://manifests.microsoft.com/win/2004/08/windows/eventlog", "LogFileCleared"};
    record.UserData.Pairs = c.user_data;
    // The record is completed in place. User data is used when the event data gives no text, which
    // includes pairs whose values are all empty: {"a", ""} and {"b", ""} give way to "x 2".
    completeMessage(record, log.Log(), no_publisher);
    EXPECT_EQ(record.Message, c.message) << c.name;
  }
}

TEST(CompleteMessage, AtInfoNothingOfTheRecordReachesTheLog) {
  // Security events carry user names and command lines: the log may be readable by other accounts.
  CapturedLog log(logging::kInfo);
  const MessageLookup no_publisher = [](const std::string&, std::uint64_t,
                                        logging::Log&) -> Result<std::string> {
    return Fail("no publisher metadata");
  };
  eventlog::Record record = MakeRecord("Security", 7, 4688, "Information", "");
  record.EventData.Pairs = {{"NewProcessName", "C:\\secret\\tool.exe"}, {"SubjectUserName", "alice"}};
  completeMessage(record, log.Log(), no_publisher);
  // Without a channel and record number this record takes the path that skips the lookup, which
  // has a log line of its own, so both paths are checked for silence.
  eventlog::Record anonymous = MakeRecord("", 0, 4688, "Information", "");
  anonymous.EventData.Pairs = {{"SubjectUserName", "alice"}};
  completeMessage(anonymous, log.Log(), no_publisher);

  // Shows that the message was built from the data, so the empty log is not the result of work
  // left undone.
  EXPECT_EQ(record.Message, "C:\\secret\\tool.exe alice");
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST_F(ListenTest, ARecordWithoutChannelOrRecordNumberIsNotLookedUp) {
  int lookups = 0;
  lookup_ = [&](const std::string&, std::uint64_t, logging::Log&) -> Result<std::string> {
    ++lookups;
    return std::string("never");
  };
  Start({nullptr, MakeRule("Application")});
  eventlog::Record no_number = MakeRecord("Application", 0, 1, "Information", "");
  // This record has data, yet its message is expected to stay empty: without a record number the
  // fallback to the event data is skipped along with the lookup.
  no_number.EventData.Pairs = {{"x", "data"}};
  eventlog::Record no_channel = MakeRecord("", 9, 1, "Information", "");
  reader_->Push({no_number, no_channel});

  auto messages = Take(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Message, "");
  EXPECT_EQ(messages[1].Message, "");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(log_.Count({"Event without channel name or record id : "}), 2u);
}

TEST_F(ListenTest, AReadErrorEndsTheTaskWithItsLogLine) {
  Start({nullptr, MakeRule("Application")});
  reader_->Push({MakeRecord("Application", 1, 1)});
  reader_->PushError("The handle is invalid.");
  // Joins without cancelling the context or closing the reader, so the read error alone has to
  // make listen return. Otherwise the test would hang here.
  task_.join();
  EXPECT_TRUE(finished_);
  // The record read before the error stays in the queue and can still be taken.
  EXPECT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(log_.Count({"ERROR", "txn-1234", "The handle is invalid. event read error"}), 1u) << log_.Text();
}

TEST_F(ListenTest, AHandOverBlockedOnAFullQueueGivesUpWhenTheContextEnds) {
  Start({nullptr, MakeRule("Application")});
  std::vector<eventlog::Record> batch;
  // Five records more than the queue holds, so listen must block. Ids start at 1, so the id of the
  // last queued record equals the capacity, which the checks below rely on.
  for (std::uint64_t id = 1; id <= kEventQueueCapacity + 5; ++id)
    batch.push_back(MakeRecord("Application", id, 1));
  reader_->Push(batch);
  while (queue_.Size() < kEventQueueCapacity) std::this_thread::yield();
  EXPECT_FALSE(finished_);
  // The reader stays open, so it is the context alone that releases the blocked hand-over.
  ctx_->Cancel();
  task_.join();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(queue_.Size(), kEventQueueCapacity);
  // listen leaves the queue open when it ends, so the records already in it can still be received.
  EXPECT_FALSE(queue_.Closed());
  // The records left behind count as not read: the next reader of the channel reads them again.
  checkpoints_.Retire(subscription_.lane);
  // Registering the same channel and rule again shows where the next reader would start: after the
  // last queued record, with the five left behind still to come.
  EXPECT_EQ(checkpoints_.Register("Application", "rule")->Start(), kEventQueueCapacity);
  EXPECT_EQ(checkpoints_.Counts().front().counts.read, kEventQueueCapacity);
}

TEST_F(ListenTest, WithoutTheAPITheRulesChecksSelectPerEvent) {
  LogSubscription subscription{nullptr, MakeRule("System")};
  // Record 2 has the right id but severity Error, and record 3 has id 7040, so both are dropped.
  // Records 1 and 4 match both lists, with "Information" counting as 5.
  subscription.rule.eventDetails.eventIDs = {"7036"};
  subscription.rule.eventDetails.severity = {5};
  Start(subscription, false);
  reader_->Push({MakeRecord("System", 1, 7036, "Information"), MakeRecord("System", 2, 7036, "Error"),
                 MakeRecord("System", 3, 7040, "Information"), MakeRecord("System", 4, 7036, "Information")});
  auto messages = Take(2);
  ASSERT_EQ(messages.size(), 2u);
  reader_->AwaitIdle();
  EXPECT_EQ(queue_.Size(), 0u);
  // Once records 1 and 4 are answered the position reaches 4, so the dropped records 2 and 3 do
  // not hold it back.
  for (EventLogMessage& message : messages) message.Tickets.CompleteDelivered();
  EXPECT_EQ(checkpoints_.Checkpoints(), (std::vector<config::LastEvtAccess>{{"System", 4}}));
}

}  // namespace
}  // namespace quillon::processor
