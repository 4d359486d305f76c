/*
 * Drives the delivery of events to the agent, from the queue through folding to the request, its
 * answer, the status file and the channel checkpoints. The tests call the folding table and batch
 * functions directly, run the delivery task on a thread with the agent replaced behind
 * `AgentLinks`, or use a real pipe with a one-shot server. The fixture shares one queue, fake
 * clock, log and wait group with the tasks. A threaded test sends events, waits for a delivery as
 * proof of progress, then cancels the context, joins the thread and waits on the wait group before
 * it ends.
 */
#include "agent/delivery.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/delivery_test_util.h"
#include "config/status_file.h"
#include "processor/tests/processor_test_util.h"
#include "protocol/http.h"
#include "support/system.h"
#include "support/tests/test_folder.h"
#include "transport/pipe.h"
#ifndef _WIN32
#include "transport/posix/pipe_names.h"
#endif

namespace quillon::agent {
namespace {

using namespace std::chrono_literals;
using processor::EventLogMessage;
using processor::testing::CapturedLog;

using testing::kBase;
using testing::NullConn;

// An event whose fields tell where it came from: `tag` goes into the host name.
EventLogMessage Event(std::string tag, std::int64_t id, std::string message, int at_ms,
                      std::string xml = "") {
  // The tag ends up in the host name, as in "host-b", and `at_ms` sets the time stamp relative to
  // `kBase`. A non-empty `xml` makes the event one that is sent at once instead of being held for
  // folding.
  EventLogMessage event = testing::ServiceEvent(id, std::move(message), at_ms);
  event.Hostname += "-" + tag;
  event.XMLView = std::move(xml);
  event.OriginID = "rule-1";
  return event;
}

// One request as the agent link saw it.
struct Delivery {
  std::string path;
  std::string body;
  // The event id headers of the request: five keys for one event, ten for two events with
  // different ids.
  std::vector<std::string> event_ids;
  std::string broker_path;
};

// Stands in for the agent behind the links: records every request and answers with `status`.
class FakeAgent {
 public:
  // The closures keep a pointer to this object, and so does each copy of `links`, so the agent
  // must outlive the tasks that deliver through them.
  void Install(AgentLinks& links, FakeClock& clock) {
    links.clock = &clock;
    links.dialAgentPipe = [this](const EventLogServer&,
                                 const ContextPtr&) -> Result<std::unique_ptr<transport::Conn>> {
      // Each dial gets a new connection with the close failure as it stands at that moment. This
      // closure takes no lock, so the failure has to be set before a delivery starts.
      return std::make_unique<NullConn>(close_failure);
    };
    links.requestAgent = [this](std::string_view path, std::string_view body,
                                const std::vector<std::string>& ids, transport::Conn&,
                                std::string_view broker) -> Result<protocol::Response> {
      std::lock_guard lock(mutex_);
      // The request is recorded before the failure check, so a request that fails still counts as
      // made and wakes the waiting test.
      deliveries_.push_back({std::string(path), std::string(body), ids, std::string(broker)});
      changed_.notify_all();
      if (request_failure) return Fail(*request_failure);
      protocol::Response response;
      response.Status = status;
      return response;
    };
    links.writeStatus = [this](SystemTime now) -> Status {
      std::lock_guard lock(mutex_);
      // Recorded before the failure is returned: a status write that fails with "disk full" still
      // counts as one attempt.
      status_writes_.push_back(now);
      if (status_failure) return Fail(*status_failure);
      return Ok();
    };
    // Ending the real process would end the test run, so the code is stored and control returns to
    // the caller.
    links.exit = [this](int code) {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    };
  }

  // Returns a copy, so a test can go through the list while the delivery tasks add to it.
  std::vector<Delivery> Deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<SystemTime> StatusWrites() const {
    std::lock_guard lock(mutex_);
    return status_writes_;
  }
  // Waits (really) until `count` requests were made; false after 10 seconds.
  bool AwaitDeliveries(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before any wait, so deliveries made before this call
    // count too.
    return changed_.wait_for(lock, 10s, [&] { return deliveries_.size() >= count; });
  }
  // The same wait with a limit chosen by the caller: short in loops that advance the clock between
  // looks, and in checks that nothing is delivered.
  bool AwaitDeliveriesFor(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return deliveries_.size() >= count; });
  }

  // These four settings shape the fake's answers. Tests write them without the mutex, so they are
  // set before the first delivery.
  protocol::ResponseStatus status = 200;
  std::optional<std::string> request_failure;
  std::optional<std::string> status_failure;
  std::optional<std::string> close_failure;

 private:
  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::vector<SystemTime> status_writes_;
  std::vector<int> exits_;
};

// Common ground of the delivery tests. GoogleTest builds a new fixture for each test, so a closed
// queue or a cancelled context does not carry over to the next one.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    config_->agentPath.data = "/eventlog/data";
    // Wires `links_` to the recording agent. A derived fixture may install another agent over it
    // afterwards, because `Server()` copies the links only when it is called.
    agent_.Install(links_, clock_);
  }

  // Builds a server on the fixture's parts. The configuration is shared through its pointer, so
  // what the server writes there shows up in `config_`; the links are a copy, so a test can change
  // them on its server alone.
  EventLogServer Server() {
    EventLogServer server;
    server.Cfg = config_;
    // The logger, wait group and queue are plain pointers to fixture members. That is why each
    // test that starts a thread joins it and waits on `wait_` before it returns.
    server.Logger = &log_.Log();
    server.GlobalWait = &wait_;
    server.EventCh = &queue_;
    server.PluginToAgentPipe = R"(\\.\pipe\DeliveryTestToCore)";
    server.Links = links_;
    return server;
  }

  // Stops as the process does: the context is cancelled, and the event processor closes the queue
  // once its reading tasks have ended.
  void StopProcess() {
    // Callers still have to join the thread that runs `startClient` and then wait on `wait_`; this
    // only gives the signals.
    ctx_->Cancel();
    queue_.Close();
  }

  // The single-event body a delivery of `event` must carry.
  static std::string Body(const EventLogMessage& event) { return processor::EventLogMessageJSON(event); }

  FakeClock clock_{kBase};
  CapturedLog log_;
  WaitGroup wait_;
  processor::EventQueue queue_{processor::kEventQueueCapacity};
  std::shared_ptr<config::QuillonConfig> config_ = std::make_shared<config::QuillonConfig>();
  FakeAgent agent_;
  // Declared after `agent_`, so it is destroyed first and its closures never outlast the agent
  // they point to.
  AgentLinks links_;
  ContextPtr ctx_ = Context::Background()->WithTransactionId("tx-1");
};

// ---- Folding in the postponing table --------------------------------------------------------------

// What the table is given, one step at a time, and the deliveries each step must make.
struct Sent {
  std::string tag;  // whose fields the delivery carries
  std::int64_t id;
  std::string message;
  // Events folded in beyond the first one: 0 for a lone event, 1 for a pair.
  std::int64_t duplications;
  int at_ms;
  std::string xml = "";
};
// One action on the table and what must come of it. `sends` covers the whole step, and an empty
// list claims that nothing was delivered. `Ticks(300), Ticks(1, {...})` therefore pins a delivery
// to tick 301 exactly.
struct Step {
  enum Kind { kAdd, kTick, kStop } kind;
  EventLogMessage event{};
  int times = 1;
  std::vector<Sent> sends{};
};
Step Add(EventLogMessage event, std::vector<Sent> sends = {}) {
  return {Step::kAdd, std::move(event), 1, sends};
}
// The expected deliveries are those of all `times` ticks together, not of each tick.
Step Ticks(int times, std::vector<Sent> sends = {}) {
  return {Step::kTick, {}, times, sends};
}
Step Stop(std::vector<Sent> sends) {
  return {Step::kStop, {}, 1, sends};
}

// One row of the folding table test. A setting of 0 is replaced by its default before the table is
// built.
struct FoldCase {
  std::string name;
  // Milliseconds; both the tick period and the folding window, 1000 by default. The rows expect
  // the table to count in whole seconds: 500 ms gives a step of 0, so a lone event is due on the
  // first tick, while a folded one never gets nearer its limit and goes out only at the stop.
  std::int64_t time_check = 0;
  // Minutes a folded entry waits, 5 by default. With 1 minute and a 2000 ms step the count reaches
  // 60 s after 30 ticks, and tick 31 sends (1 + 1 + 28 + 1 in the row). With a 7000 ms step it
  // passes from 56 to 63 without meeting 60, so only the stop sends the entry.
  std::int64_t max_time = 0;
  // The joined text, separators included, has to stay below this. With 20, "aaaaaaa; bbbbbbb" has
  // 16 characters and folds, but "; ccccc" would make it 23. Two texts of nine characters make 9 +
  // 2 + 9 = 20, which is already too long.
  std::int64_t max_message_length = 0;
  std::vector<Step> steps;
};

class FoldingTest : public DeliveryTest, public ::testing::WithParamInterface<FoldCase> {};

// Calls the table directly on the test's own thread, with no timer task, so the number of ticks is
// exact and the deliveries of a step are complete when its calls return.
TEST_P(FoldingTest, DeliversWhatEachStepMakesDue) {
  const FoldCase& c = GetParam();
  config_->timeCheck = c.time_check;
  config_->maxTime = c.max_time;
  config_->maxMessageLength = c.max_message_length;
  // Has to run before the table is built, since most rows leave settings at 0.
  applyDeliveryDefaults(*config_);
  EventLogServer server = Server();
  server.Links = server.Links.Resolved();
  eventPull pull(server);

  // Index of the first delivery not yet matched to a step. It is carried from step to step, so
  // each step is compared with its own deliveries only.
  std::size_t seen = 0;
  for (std::size_t index = 0; index < c.steps.size(); ++index) {
    const Step& step = c.steps[index];
    switch (step.kind) {
      case Step::kAdd:
        pull.addEvent(ctx_, step.event);
        break;
      case Step::kTick:
        for (int tick = 0; tick < step.times; ++tick) pull.tick(ctx_);
        break;
      case Step::kStop:
        pull.sendPending(ctx_);
        break;
    }
    std::vector<std::string> expected;
    for (const Sent& sent : step.sends) {
      // Rebuilds the event the delivery should look like: host from the tag, time from `at_ms`,
      // then the fold count on top.
      EventLogMessage event = Event(sent.tag, sent.id, sent.message, sent.at_ms, sent.xml);
      event.Duplications = sent.duplications;
      expected.push_back(Body(event));
    }
    std::vector<std::string> made;
    const auto deliveries = agent_.Deliveries();
    for (; seen < deliveries.size(); ++seen) made.push_back(deliveries[seen].body);
    // Entries due on the same tick go out in no particular order.
    std::sort(expected.begin(), expected.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, expected) << "after step " << index;
  }
  for (const Delivery& delivery : agent_.Deliveries()) {
    EXPECT_EQ(delivery.path, "/eventlog/data");
    EXPECT_EQ(delivery.broker_path, "/eventLog");
    // Each delivery from the table carries a single event, and one event gives five id keys,
    // however many were folded into it.
    EXPECT_EQ(delivery.event_ids.size(), 5u);
  }
}

// With all settings at 0, a lone event leaves on tick 2 and a folded one on tick 301 (5 min / 1 s
// = 300, plus one). The first fold needs a time stamp more than 0 and less than 1000 ms later;
// after that, time no longer matters. New text gives the entry the new event's host, a repeated
// text only raises the count and moves the time. An entry pushed out by an event that does not
// fold leaves with its old text and count, but with the host and time of the new event.
INSTANTIATE_TEST_SUITE_P(
    Table, FoldingTest,
    ::testing::Values(
        FoldCase{
            "LoneEventGoesOutUnchangedOnTheSecondTick",
            0,
            0,
            0,
            {Add(Event("a", 1, "started", 0)), Ticks(1), Ticks(1, {{"a", 1, "started", 0, 0}}), Ticks(5)}},
        FoldCase{"DifferentIdsAreSeparateEntries",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "one", 0)), Add(Event("b", 2, "two", 100)), Ticks(1),
                  Ticks(1, {{"a", 1, "one", 0, 0}, {"b", 2, "two", 0, 100}})}},
        FoldCase{"RepeatWithinWindowFoldsBothMessagesAndWaitsMaxTime",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "first", 0)), Add(Event("b", 1, "second", 500)), Ticks(300),
                  Ticks(1, {{"b", 1, "first; second", 1, 500}})}},
        FoldCase{"RepeatOfTheSameMessageCountsWithoutRepeatingTheText",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "same", 0)), Add(Event("b", 1, "same", 500)), Ticks(300),
                  Ticks(1, {{"a", 1, "same", 1, 500}})}},
        FoldCase{"SameTimeStampSendsTheEntryAtOnceUnderTheNewEvent",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "first", 0)), Add(Event("b", 1, "second", 0), {{"b", 1, "first", 0, 0}}),
                  Ticks(1), Ticks(1, {{"b", 1, "second", 0, 0}})}},
        FoldCase{
            "EarlierTimeStampIsNotInTheWindow",
            0,
            0,
            0,
            {Add(Event("a", 1, "first", 500)), Add(Event("b", 1, "second", 0), {{"b", 1, "first", 0, 0}})}},
        FoldCase{
            "OneFullWindowLaterIsOutsideIt",
            0,
            0,
            0,
            {Add(Event("a", 1, "first", 0)), Add(Event("b", 1, "second", 1000), {{"b", 1, "first", 0, 1000}}),
             Ticks(2, {{"b", 1, "second", 0, 1000}})}},
        FoldCase{"FoldingEntryTakesLaterEventsRegardlessOfTime",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "one", 0)), Add(Event("b", 1, "two", 500)),
                  Add(Event("c", 1, "three", 90'000)), Add(Event("d", 1, "two", 200'000)), Ticks(300),
                  Ticks(1, {{"c", 1, "one; two; three", 3, 200'000}}), Ticks(3)}},
        FoldCase{"MessageThatWouldReachTheLimitSendsAndRestarts",
                 0,
                 0,
                 20,
                 {Add(Event("a", 1, "aaaaaaa", 0)), Add(Event("b", 1, "bbbbbbb", 500)),
                  Add(Event("c", 1, "ccccc", 700), {{"c", 1, "aaaaaaa; bbbbbbb", 1, 700}}),
                  Ticks(2, {{"c", 1, "ccccc", 0, 700}})}},
        FoldCase{"JoinedTextOfExactlyTheLimitDoesNotFold",
                 0,
                 0,
                 20,
                 {Add(Event("a", 1, "aaaaaaaaa", 0)),
                  Add(Event("b", 1, "bbbbbbbbb", 500), {{"b", 1, "aaaaaaaaa", 0, 500}})}},
        FoldCase{"XmlViewEventGoesAtOnceAndLeavesTheWaitingEntry",
                 0,
                 0,
                 0,
                 {Add(Event("a", 1, "waiting", 0)),
                  Add(Event("x", 1, "with xml", 100, "<Event/>"), {{"x", 1, "with xml", 0, 100, "<Event/>"}}),
                  Ticks(1), Ticks(1, {{"a", 1, "waiting", 0, 0}})}},
        FoldCase{
            "StopSendsEveryPendingEntryAsTheTickWouldWhenDue",
            0,
            0,
            0,
            {Add(Event("a", 1, "first", 0)), Add(Event("b", 1, "second", 500)), Add(Event("c", 2, "lone", 0)),
             Add(Event("d", 3, "same", 0)), Add(Event("e", 3, "same", 100)), Ticks(1),
             Stop({{"b", 1, "first; second", 1, 500}, {"c", 2, "lone", 0, 0}, {"d", 3, "same", 1, 100}}),
             Ticks(400)}},
        FoldCase{"StepZeroSendsLoneEventsOnTheFirstTickAndNeverFoldedOnes",
                 500,
                 0,
                 0,
                 {Add(Event("a", 1, "one", 0)), Add(Event("b", 1, "two", 200)), Add(Event("c", 2, "lone", 0)),
                  Ticks(1, {{"c", 2, "lone", 0, 0}}), Ticks(1000), Stop({{"b", 1, "one; two", 1, 200}})}},
        FoldCase{"StepDividingTheLimitSendsWhenTheCounterReachesIt",
                 2000,
                 1,
                 0,
                 {Add(Event("a", 1, "one", 0)), Add(Event("b", 1, "two", 1500)),
                  Add(Event("c", 2, "lone", 0)), Ticks(1), Ticks(1, {{"c", 2, "lone", 0, 0}}), Ticks(28),
                  Ticks(1, {{"b", 1, "one; two", 1, 1500}})}},
        FoldCase{"StepNotDividingTheLimitNeverSendsAFoldedEntry",
                 7000,
                 1,
                 0,
                 {Add(Event("a", 1, "one", 0)), Add(Event("b", 1, "two", 3000)), Ticks(100),
                  Stop({{"b", 1, "one; two", 1, 3000}})}}),
    [](const ::testing::TestParamInfo<FoldCase>& param_info) { return param_info.param.name; });

TEST_F(DeliveryTest, DeletedEntryIsNeverSent) {
  applyDeliveryDefaults(*config_);
  eventPull pull(Server());
  pull.addEvent(ctx_, Event("a", 1, "one", 0));
  pull.addEvent(ctx_, Event("b", 2, "two", 0));
  // The entry is found by event id alone: host and message differ here, and entry 1 still goes.
  pull.deleteEvent(Event("z", 1, "anything", 0));
  EXPECT_EQ(pull.Entries().count(1), 0u);
  // A lone event is due on the second tick, so three ticks send event 2. The stop that follows
  // must neither send it again nor bring back event 1.
  for (int tick = 0; tick < 3; ++tick) pull.tick(ctx_);
  pull.sendPending(ctx_);
  const auto deliveries = agent_.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].body, Body(Event("b", 2, "two", 0)));
}

TEST_F(DeliveryTest, EntryKeepsItsMessagesAndLengthWhileFolding) {
  applyDeliveryDefaults(*config_);
  eventPull pull(Server());
  pull.addEvent(ctx_, Event("a", 9, "abc", 0));
  pull.addEvent(ctx_, Event("b", 9, "de", 300));
  pull.addEvent(ctx_, Event("c", 9, "abc", 600));
  const postponedEvent entry = pull.Entries().at(9);
  // Holds each distinct text once, in order of arrival; the second "abc" is not added.
  EXPECT_EQ(entry.messages, (std::vector<std::string>{"abc", "de"}));
  // 3 for "abc" plus 2 for "de". Neither the repeat nor the "; " between them is counted here.
  EXPECT_EQ(entry.msgLen, 5);
  EXPECT_EQ(entry.duplications, 2);
  // The time of the third event, although its text was a repeat. Time follows every folded event,
  // while the host follows only those that added text.
  EXPECT_EQ(entry.createdAt, kBase + 600ms);
  EXPECT_EQ(entry.updatedAt, kBase + 600ms);
  EXPECT_EQ(entry.eventLogMessage.Hostname, "host-b");  // the last event whose message was appended
}

// Every record folded into an entry holds the channel's checkpoint until the entry is answered.
TEST_F(DeliveryTest, AFoldedEntryHoldsTheCheckpointOfEveryRecordFoldedIntoIt) {
  applyDeliveryDefaults(*config_);
  config::CheckpointTracker checkpoints;
  // The channel starts as handled up to record 10, so the tickets below stand for the records
  // right after it.
  checkpoints.Seed({{"System", 10}});
  auto lane = checkpoints.Register("System", "rule");
  const auto with_ticket = [&](EventLogMessage event, std::uint64_t record) {
    // The ticket travels inside the event, so folding the event must also carry the ticket into
    // the entry.
    event.Tickets = config::CheckpointTickets(lane->Take(record));
    return event;
  };
  const auto checkpoint = [&] { return checkpoints.Checkpoints().front().RecordID; };
  eventPull pull(Server());
  pull.addEvent(ctx_, with_ticket(Event("a", 9, "alice", 0), 11));
  pull.addEvent(ctx_, with_ticket(Event("b", 9, "bob", 300), 12));    // appended: the stored event changes
  pull.addEvent(ctx_, with_ticket(Event("c", 9, "alice", 600), 13));  // a repeat of a known message
  pull.addEvent(ctx_, with_ticket(Event("d", 3, "lone", 600), 14));
  // Two ticks make the lone event due but leave the folded one waiting.
  for (int tick = 0; tick < 2; ++tick) pull.tick(ctx_);
  ASSERT_EQ(agent_.Deliveries().size(), 1u);  // the lone event
  // Record 14 has been answered, but 11 to 13 are still held by the folded entry. The checkpoint
  // can't pass an open record, so it stays at 10.
  EXPECT_EQ(checkpoint(), 10u);
  pull.sendPending(ctx_);
  ASSERT_EQ(agent_.Deliveries().size(), 2u);
  // The folded entry completes 11, 12 and 13 together. With 14 already done, the checkpoint moves
  // from 10 straight to 14.
  EXPECT_EQ(checkpoint(), 14u);
}

// An entry sent because the next event did not fold carries its own records, not the new one's.
TEST_F(DeliveryTest, AFoldAndRestartCompletesTheEntrysRecordsOnly) {
  applyDeliveryDefaults(*config_);
  // Each message, such as "message 11", has 10 characters. One fits below 12, while two joined
  // would take 22.
  config_->maxMessageLength = 12;
  config::CheckpointTracker checkpoints;
  checkpoints.Seed({{"System", 10}});
  auto lane = checkpoints.Register("System", "rule");
  eventPull pull(Server());
  for (std::uint64_t record : {11, 12, 13}) {
    // The time stamps are 100 ms apart, well inside the default window, so it is the length alone
    // that prevents folding.
    EventLogMessage event = Event("a", 9, "message " + std::to_string(record), 100 * static_cast<int>(record));
    event.Tickets = config::CheckpointTickets(lane->Take(record));
    pull.addEvent(ctx_, event);
  }
  // 11 and 12 did not fit together: 11 went out when 12 came, 12 folded nothing and went out with 13.
  ASSERT_EQ(agent_.Deliveries().size(), 2u);
  // Record 13 is still waiting in the table, and the delivery that its arrival set off must not
  // complete it.
  EXPECT_EQ(checkpoints.Checkpoints().front().RecordID, 12u);
}

// ---- Flush mode -----------------------------------------------------------------------------------

TEST(AddToEventsTest, FoldsByIdAgainstTheWholeCurrentMessage) {
  // A flush batch compares a new text with the whole joined text of its event, not with a list of
  // the texts seen. So "a", "b", "a" becomes "a; b; a" here, where the postponing table would keep
  // "a; b". Events stay in the order in which their ids first arrived.
  struct Case {
    std::vector<std::pair<std::int64_t, std::string>> arriving;
    // The count goes up for each event folded in, whether its text was added or was a repeat.
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> batch;  // id, message, duplications
  };
  const std::vector<Case> cases = {
      {{{1, "a"}, {2, "b"}, {1, "c"}}, {{1, "a; c", 1}, {2, "b", 0}}},
      {{{1, "a"}, {1, "a"}}, {{1, "a", 1}}},
      {{{1, "a"}, {1, "b"}, {1, "a"}}, {{1, "a; b; a", 2}}},
      {{{3, ""}, {3, "x"}}, {{3, "; x", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<EventLogMessage> batch;
    for (const auto& [id, message] : c.arriving) addToEvents(batch, Event("a", id, message, 0));
    // Has to stop the test on a mismatch, as the loop below indexes both lists up to the size of
    // one.
    ASSERT_EQ(batch.size(), c.batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].EventID, std::get<0>(c.batch[i]));
      EXPECT_EQ(batch[i].Message, std::get<1>(c.batch[i]));
      EXPECT_EQ(batch[i].Duplications, std::get<2>(c.batch[i]));
    }
  }
}

// Takes the batch path in its separate steps (add, take, prepare, deliver) to show at which of
// them the records are completed.
TEST_F(DeliveryTest, AFlushBatchCompletesEveryRecordFoldedIntoItWithItsAnswer) {
  config::CheckpointTracker checkpoints;
  checkpoints.Seed({{"System", 10}});
  auto lane = checkpoints.Register("System", "rule");
  FlushBatch batch;
  // Records 11 and 13 share event id 1 and record 12 has id 2, so three records become two events.
  for (auto [record, id] : {std::pair{11, 1}, {12, 2}, {13, 1}}) {
    EventLogMessage event = Event("a", id, "m", 0);
    event.Tickets = config::CheckpointTickets(lane->Take(record));
    batch.Add(std::move(event));
  }
  std::vector<EventLogMessage> events = batch.Take();
  ASSERT_EQ(events.size(), 2u);
  auto prepared = prepareDelivery(Server(), ctx_, events, false);
  ASSERT_TRUE(prepared);
  // The folded event contributes two tickets and the other one, although only two events are sent.
  EXPECT_EQ(prepared->tickets.Size(), 3u);
  // Preparing a delivery collects the tickets but completes none; that takes an answer.
  EXPECT_EQ(checkpoints.Checkpoints().front().RecordID, 10u);
  deliverPrepared(Server(), ctx_, *prepared);
  EXPECT_EQ(checkpoints.Checkpoints().front().RecordID, 13u);
}

TEST_F(DeliveryTest, FlushModeSendsTheFoldedBatchAsOneArrayWhenTheQueueCloses) {
  // A flush interval above 0 selects batches in place of the postponing table.
  config_->flushInterval = 1;
  for (const auto& event : {Event("a", 1, "one", 0), Event("b", 2, "two", 10), Event("c", 1, "three", 20)}) {
    ASSERT_EQ(queue_.Send(event), SendResult::kSent);
  }
  // Closed before `startClient` is called, because that call runs on this thread and would
  // otherwise wait for more events.
  queue_.Close();
  Server().startClient(ctx_);  // returns once the closed queue is drained

  ASSERT_EQ(agent_.Deliveries().size(), 1u);
  const Delivery delivery = agent_.Deliveries()[0];
  // A batch keeps the host and time of the first event, here "a" at 0 ms. The postponing table, by
  // contrast, takes those of a later one.
  EventLogMessage first = Event("a", 1, "one; three", 0);
  first.Duplications = 1;
  const EventLogMessage second = Event("b", 2, "two", 10);
  EXPECT_EQ(delivery.body, processor::EventLogMessagesJSON(std::vector<EventLogMessage>{first, second}));
  EXPECT_EQ(delivery.event_ids.size(), 10u);

  // The context has been live until now. It is cancelled before the wait so that tasks which run
  // until cancellation can end.
  ctx_->Cancel();
  wait_.Wait();
  EXPECT_EQ(log_.Count({"DEBUG", "Finish send events"}), 1u);
  // The stop finds an empty batch and sends no further request for it.
  EXPECT_EQ(agent_.Deliveries().size(), 1u);
}

TEST_F(DeliveryTest, FlushModeSendsTheBatchOnTheTick) {
  config_->flushInterval = 1;
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });

  ASSERT_EQ(queue_.Send(Event("a", 5, "one", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("b", 5, "two", 10)), SendResult::kSent);
  // Once the queue is empty both events are in the batch (or on their way in, ahead of any tick).
  while (queue_.Size() > 0) std::this_thread::sleep_for(1ms);
  bool delivered = false;
  // A single advance might come before the timer task sleeps on the clock and then have no effect.
  // Advancing again, with up to 50 ms of real time for each try, makes up for it within about five
  // seconds.
  for (int attempt = 0; attempt < 100 && !delivered; ++attempt) {
    clock_.Advance(1s);
    delivered = agent_.AwaitDeliveriesFor(1, 50ms);
  }
  ASSERT_TRUE(delivered);
  EventLogMessage folded = Event("a", 5, "one; two", 0);
  folded.Duplications = 1;
  EXPECT_EQ(agent_.Deliveries()[0].body,
            processor::EventLogMessagesJSON(std::vector<EventLogMessage>{folded}));

  StopProcess();
  delivery.join();
  wait_.Wait();
  // Still one delivery: the batch was emptied by the tick, so the stop had nothing to send.
  EXPECT_EQ(agent_.Deliveries().size(), 1u);
  EXPECT_EQ(log_.Count({"DEBUG", "Finish start client"}), 1u);
}

TEST_F(DeliveryTest, FlushModeStopSendsTheBatchWithWhatIsStillQueuedAndThenWhatFollows) {
  config_->flushInterval = 1;
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 6, "held", 0)), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(1ms);
  // The clock never reaches the first flush. The stop comes with events still in the queue, and a
  // reading task hands one more over before the queue ends.
  ASSERT_EQ(queue_.Send(Event("b", 6, "queued", 10)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("c", 7, "other", 20)), SendResult::kSent);
  // Cancelled while the queue is still open, as when a reading task has not finished yet.
  ctx_->Cancel();
  // The first delivery shows that the stop has taken what was queued. Sent any earlier, the
  // straggler could end up in that same batch, and the two-batch check below would fail.
  ASSERT_TRUE(agent_.AwaitDeliveries(1));
  ASSERT_EQ(queue_.Send(Event("d", 8, "straggler", 30)), SendResult::kSent);
  queue_.Close();
  delivery.join();
  wait_.Wait();

  // The queued event still folds into the one held since before the stop, so both leave as a
  // single event with a count of 1.
  EventLogMessage held = Event("a", 6, "held; queued", 0);
  held.Duplications = 1;
  const auto deliveries = agent_.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].body,
            processor::EventLogMessagesJSON(std::vector<EventLogMessage>{held, Event("c", 7, "other", 20)}));
  EXPECT_EQ(deliveries[1].body,
            processor::EventLogMessagesJSON(std::vector<EventLogMessage>{Event("d", 8, "straggler", 30)}));
  EXPECT_EQ(log_.Count({"DEBUG", "Finish send events"}), 1u);
}

// ---- The delivery task in postponing mode ---------------------------------------------------------

TEST_F(DeliveryTest, DeliveryTaskWritesDefaultsHandsEventsOnAndSendsPendingOnCancellation) {
  // Set in advance to show that the defaults fill only settings left at 0.
  config_->maxMessageLength = 77;
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });

  ASSERT_EQ(queue_.Send(Event("a", 1, "waiting", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("b", 2, "folds", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("c", 2, "folds again", 300)), SendResult::kSent);
  // The delivery task works in queue order: once the XML event is out, the others are in the table.
  ASSERT_EQ(queue_.Send(Event("x", 3, "xml", 0, "<Event/>")), SendResult::kSent);
  ASSERT_TRUE(agent_.AwaitDeliveries(1));
  EXPECT_EQ(agent_.Deliveries()[0].body, Body(Event("x", 3, "xml", 0, "<Event/>")));

  // The server writes the defaults into the shared configuration. They are read only after the
  // first delivery, when the task is known to have got past that point.
  EXPECT_EQ(config_->timeCheck, 1000);
  EXPECT_EQ(config_->maxTime, 5);
  EXPECT_EQ(config_->maxMessageLength, 77);

  StopProcess();
  delivery.join();
  wait_.Wait();
  std::vector<std::string> bodies;
  for (const Delivery& d : agent_.Deliveries()) bodies.push_back(d.body);
  EventLogMessage folded = Event("c", 2, "folds; folds again", 300);
  folded.Duplications = 1;
  std::vector<std::string> expected = {Body(Event("x", 3, "xml", 0, "<Event/>")),
                                       Body(Event("a", 1, "waiting", 0)), Body(folded)};
  // The XML event was out before the stop, so its place is fixed. The entries sent at the stop
  // come in no set order and are sorted on both sides.
  std::sort(bodies.begin() + 1, bodies.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(bodies, expected);
  for (const char* line :
       {"Start client", "Finish start client", "Start send events", "Finish send events"}) {
    EXPECT_EQ(log_.Count({"DEBUG", line}), 1u) << line;
  }
  // Three accepted deliveries ask for writes; those close together are made as one, and what is
  // asked for last is written before the tasks end.
  EXPECT_GE(agent_.StatusWrites().size(), 1u);
  EXPECT_LE(agent_.StatusWrites().size(), 3u);
}

TEST_F(DeliveryTest, TickingTaskSendsALoneEventAsTheClockAdvances) {
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 1, "lone", 0)), SendResult::kSent);
  // Events with an XML view are sent by the delivery task itself, in queue order. Once this one is
  // out, the lone event is known to be in the table.
  ASSERT_EQ(queue_.Send(Event("x", 2, "barrier", 0, "<Event/>")), SendResult::kSent);
  ASSERT_TRUE(agent_.AwaitDeliveries(1));

  bool delivered = false;
  // The entry needs two ticks, and an advance may come before the ticking task sleeps, hence the
  // repeated steps of one second.
  for (int attempt = 0; attempt < 100 && !delivered; ++attempt) {
    clock_.Advance(1s);
    delivered = agent_.AwaitDeliveriesFor(2, 50ms);
  }
  ASSERT_TRUE(delivered);
  EXPECT_EQ(agent_.Deliveries()[1].body, Body(Event("a", 1, "lone", 0)));
  StopProcess();
  delivery.join();
  wait_.Wait();
  EXPECT_EQ(agent_.Deliveries().size(), 2u);
}

// ---- The stop and its deadline ------------------------------------------------------------------

TEST_F(DeliveryTest, StopEntersWhatIsStillQueuedAndWhatFollowsAndSendsTheTableFolded) {
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 1, "first", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("x", 9, "barrier", 0, "<Event/>")), SendResult::kSent);
  ASSERT_TRUE(agent_.AwaitDeliveries(1));
  // Handed over just as the stop comes, taken before it or by it: either way it folds into the
  // waiting entry.
  ASSERT_EQ(queue_.Send(Event("b", 1, "second", 400)), SendResult::kSent);
  ctx_->Cancel();
  // Waits for the table to be sent before the straggler follows, so that the straggler is a
  // delivery of its own, after the folded one.
  ASSERT_TRUE(agent_.AwaitDeliveries(2));
  // A reading task that hands over one more before the queue ends.
  ASSERT_EQ(queue_.Send(Event("c", 2, "straggler", 900)), SendResult::kSent);
  queue_.Close();
  delivery.join();
  wait_.Wait();

  EventLogMessage folded = Event("b", 1, "first; second", 400);
  folded.Duplications = 1;
  std::vector<std::string> bodies;
  for (const Delivery& d : agent_.Deliveries()) bodies.push_back(d.body);
  // Compared without sorting: each stage sends one event, so the order is fixed.
  EXPECT_EQ(bodies, (std::vector<std::string>{Body(Event("x", 9, "barrier", 0, "<Event/>")), Body(folded),
                                               Body(Event("c", 2, "straggler", 900))}));
}

TEST_F(DeliveryTest, StopThatFindsTheQueueOpenWaitsNoLongerThanItsDeadline) {
  // A short limit keeps the test quick; without it the stop would wait the default time for the
  // queue to end.
  config_->shutdownTimeout = "300ms";
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 1, "held", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("x", 9, "barrier", 0, "<Event/>")), SendResult::kSent);
  ASSERT_TRUE(agent_.AwaitDeliveries(1));
  // Measured in real time, because the stop's deadline runs on the steady clock and the fake clock
  // does not move here.
  const auto stopped = std::chrono::steady_clock::now();
  ctx_->Cancel();  // nobody closes the queue
  delivery.join();
  const auto took = std::chrono::steady_clock::now() - stopped;
  wait_.Wait();
  // The bounds leave room around the 300 ms: a little below for when the measuring starts, and
  // much more above for a busy machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // What was held went out at once; only the wait for more was bounded.
  ASSERT_EQ(agent_.Deliveries().size(), 2u);
  EXPECT_EQ(agent_.Deliveries()[1].body, Body(Event("a", 1, "held", 0)));
}

TEST(StopTimeTest, IsTheShutdownTimeOutOrTwentySeconds) {
  // Negative times count as 0 and very long ones are cut to 24 hours. An empty or unreadable text
  // gives the default, while "0s" is a real setting and stays 0.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases = {
      {"5s", 5s},         {"1m30s", 90s},       {"0s", 0s},          {"-3s", 0s},
      {"2000000h", 24h},  {"", kDefaultStopTime}, {"soon", kDefaultStopTime}};
  for (const auto& [text, expected] : cases) {
    config::QuillonConfig config;
    config.shutdownTimeout = text;
    EXPECT_EQ(StopTimeOf(config), expected) << text;
  }
}

// ---- A failure thrown inside a delivery ------------------------------------------------------------

// Where a delivery throws.
enum class Throws { kDial, kRequestWrite, kAnswerRead, kStatusWrite, kClose };

// An agent behind the links whose connections take the request and answer 200, except that the
// first delivery throws at the chosen step.
class ThrowingAgent {
 public:
  explicit ThrowingAgent(Throws step) : step_(step) {}

  void Install(AgentLinks& links, FakeClock& clock) {
    links.clock = &clock;
    links.dialAgentPipe = [this](const EventLogServer&,
                                 const ContextPtr&) -> Result<std::unique_ptr<transport::Conn>> {
      // `fetch_add` returns the count before the increment, so exactly one dial sees 0, even if
      // two tasks dial at the same moment.
      const bool first = dials_.fetch_add(1) == 0;
      if (first && step_ == Throws::kDial) throw std::runtime_error("injected dial failure");
      // The connection remembers whether it is the first, because the write, read and close steps
      // must fail on that one alone.
      return std::make_unique<Conn>(*this, first);
    };
    // With no replacement set, the real request code runs over `Conn`, so its own handling of
    // thrown failures is part of the test.
    links.requestAgent = nullptr;  // the real request over the connection below
    links.writeStatus = [this](SystemTime) -> Status {
      // Counts status writes rather than connections: the first write throws and later ones
      // succeed.
      if (status_writes_.fetch_add(1) == 0 && step_ == Throws::kStatusWrite)
        throw std::runtime_error("injected status failure");
      return Ok();
    };
    // A delivery that throws must not be taken for an unreachable agent, which would end the
    // process.
    links.exit = [](int) { ADD_FAILURE() << "the process would have ended"; };
  }

  // The requests written in full, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Searches a copy of the list, so it can be called while deliveries are under way.
  bool Received(std::string_view text) const {
    for (const std::string& request : Requests()) {
      if (request.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Conn final : public NullConn {
   public:
    Conn(ThrowingAgent& agent, bool first) : agent_(agent), first_(first) {}
    Status Close() override {
      if (first_ && agent_.step_ == Throws::kClose) throw std::runtime_error("injected close failure");
      return Ok();
    }
    Status Write(std::string_view bytes) override {
      // Throws before the bytes are kept, so this request never shows up in `Requests()`. The type
      // differs from the `runtime_error` used elsewhere, so more than one kind of exception gets
      // tested.
      if (first_ && agent_.step_ == Throws::kRequestWrite) throw std::length_error("injected write failure");
      written_ += bytes;
      return Ok();
    }
    Result<std::size_t> Read(std::span<char> buffer) override {
      // The client starts to read once its request is written, so the first read marks the request
      // as complete. It is recorded before the read failure below, and a request whose answer
      // fails still counts as received.
      if (!recorded_) {
        recorded_ = true;
        std::lock_guard lock(agent_.mutex_);
        agent_.requests_.push_back(written_);
      }
      if (first_ && agent_.step_ == Throws::kAnswerRead) throw std::length_error("injected read failure");
      const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (answered_ >= answer.size()) return std::unexpected(protocol::EndOfStream());
      // Gives out as much of the answer as the buffer takes and goes on from `answered_` at the
      // next read; after the last byte the stream ends.
      const std::size_t count = std::min(buffer.size(), answer.size() - answered_);
      std::copy_n(answer.data() + answered_, count, buffer.data());
      answered_ += count;
      return count;
    }

   private:
    ThrowingAgent& agent_;
    bool first_;
    bool recorded_ = false;
    std::string written_;
    std::size_t answered_ = 0;
  };

  Throws step_;
  // Atomic because the dials and status writes may come from different tasks.
  std::atomic<int> dials_{0};
  std::atomic<int> status_writes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct ThrowCase {
  std::string name;
  Throws step;
};
// GoogleTest finds this by its name and shows the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const ThrowCase& c, std::ostream* out) {
  *out << c.name;
}

class ThrowingDeliveryTest : public DeliveryTest, public ::testing::WithParamInterface<ThrowCase> {
 protected:
  // Runs after the base constructor and replaces the links installed there, so `agent_` sees
  // nothing in these tests and `thrower_` has to be asked instead.
  ThrowingDeliveryTest() : thrower_(GetParam().step) { thrower_.Install(links_, clock_); }

  // Advances the clock a second at a time until the agent has received `text`.
  bool AwaitReceivedTicking(std::string_view text) {
    // Looks before it advances, so text that needs no tick is found at once. It gives up after
    // about two seconds of real time, in which the fake clock moves 200 seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (thrower_.Received(text)) return true;
      clock_.Advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    return thrower_.Received(text);
  }

  // A failure thrown while the answer is read comes back from the HTTP reader as a failed answer;
  // every other one is caught by the delivery's own guard. Either way it is one ERROR line.
  void ExpectOneFailureLogged() {
    EXPECT_EQ(log_.Count({"ERROR", "injected"}), 1u) << log_.Text();
    // The failure must be caught around the one delivery. This line in the log would mean that it
    // had got out and ended a whole task.
    EXPECT_EQ(log_.Count({"ended by an unexpected failure"}), 0u) << log_.Text();
  }

  ThrowingAgent thrower_;
};

TEST_P(ThrowingDeliveryTest, TheDeliveryTaskGoesOnWithTheNextEvent) {
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  // Events with an XML view are sent by the delivery task itself.
  ASSERT_EQ(queue_.Send(Event("a", 1, "first", 0, "<Event/>")), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("b", 2, "second", 0, "<Event/>")), SendResult::kSent);
  // The quotes match the message as a JSON value, so the word can't be found by chance elsewhere
  // in the request.
  EXPECT_TRUE(AwaitReceivedTicking("\"second\""));
  StopProcess();
  delivery.join();
  wait_.Wait();
  ExpectOneFailureLogged();
}

TEST_P(ThrowingDeliveryTest, TheTickingTaskGoesOnWithTheNextEventOfTheSameTickAndLaterOnes) {
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 1, "first", 0)), SendResult::kSent);
  ASSERT_EQ(queue_.Send(Event("b", 2, "second", 0)), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(AwaitReceivedTicking("\"second\""));
  // Queued after the failing tick, so its delivery shows that the ticking task is still running on
  // later ticks.
  ASSERT_EQ(queue_.Send(Event("c", 3, "third", 0)), SendResult::kSent);
  EXPECT_TRUE(AwaitReceivedTicking("\"third\""));
  StopProcess();
  delivery.join();
  wait_.Wait();
  ExpectOneFailureLogged();
}

TEST_P(ThrowingDeliveryTest, TheBatchSenderGoesOnWithTheNextBatch) {
  config_->flushInterval = 1;
  EventLogServer server = Server();
  std::thread delivery([&] { server.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event("a", 1, "first", 0)), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(1ms);
  // The first batch is the one that fails: wait until it has been tried.
  bool tried = false;
  for (int attempt = 0; attempt < 200 && !tried; ++attempt) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(10ms);
    // The logged failure proves that the first batch has been sent off. Queued earlier, the second
    // event could join it and be lost with it.
    tried = log_.Count({"ERROR", "injected"}) == 1;
  }
  ASSERT_TRUE(tried) << log_.Text();
  ASSERT_EQ(queue_.Send(Event("b", 2, "second", 0)), SendResult::kSent);
  EXPECT_TRUE(AwaitReceivedTicking("\"second\""));
  StopProcess();
  delivery.join();
  wait_.Wait();
  ExpectOneFailureLogged();
}

// Runs each of the three tests above with each of the five steps, one fresh fixture per pair.
INSTANTIATE_TEST_SUITE_P(EachStep, ThrowingDeliveryTest,
                         ::testing::Values(ThrowCase{"Dial", Throws::kDial},
                                           ThrowCase{"RequestWrite", Throws::kRequestWrite},
                                           ThrowCase{"AnswerRead", Throws::kAnswerRead},
                                           ThrowCase{"StatusWrite", Throws::kStatusWrite},
                                           ThrowCase{"Close", Throws::kClose}),
                         [](const ::testing::TestParamInfo<ThrowCase>& param_info) { return param_info.param.name; });

// A period beyond its maximum is used at the maximum: the timer sleeps instead of spinning on a
// period that overflowed, and fires once the clock has moved that far.
TEST_F(DeliveryTest, PeriodsBeyondTheirMaximumAreCappedAndTheTimersSleep) {
  struct Case {
    std::string name;
    std::int64_t time_check;
    std::int64_t flush_interval;
    std::chrono::nanoseconds period;  // the capped period
    std::string warning;
  };
  // 9223372036854 ms is about 9.2e18 ns, just inside the signed 64-bit range, so adding it to a
  // current time would overflow. The same goes for 9223372036 s. The limits are 3600000 ms = 1 h
  // and 86400 s = 24 h.
  const Case cases[] = {
      {"postponing", 9223372036854, 0, 1h,
       "\"timeCheck\" 9223372036854 ms is beyond its maximum of 3600000 ms: using 3600000 ms"},
      {"flush", 0, 9223372036, 24h,
       "\"flushInterval\" 9223372036 s is beyond its maximum of 86400 s: using 86400 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Configuration, agent, log and context are new in each round, while the queue, clock and wait
    // group are shared. A round must therefore end its tasks before the next begins.
    config_ = std::make_shared<config::QuillonConfig>();
    config_->agentPath.data = "/eventlog/data";
    config_->timeCheck = c.time_check;
    config_->flushInterval = c.flush_interval;
    FakeAgent agent;
    AgentLinks links;
    agent.Install(links, clock_);
    CapturedLog log;
    ContextPtr ctx = Context::Background()->WithTransactionId("tx-bounds");
    EventLogServer server = Server();
    server.Links = links;
    server.Logger = &log.Log();
    std::thread delivery([&] { server.startClient(ctx); });

    ASSERT_EQ(queue_.Send(Event("a", 1, "lone", 0)), SendResult::kSent);
    while (queue_.Size() > 0) std::this_thread::sleep_for(1ms);
    // The timer task parks on the clock (a period that overflowed would keep it spinning instead);
    // with the clock standing still nothing is due.
    for (int wait = 0; wait < 200 && clock_.Sleepers() == 0; ++wait) std::this_thread::sleep_for(10ms);
    // Ends the tasks by hand and goes on. Returning from here would destroy a thread that is still
    // joinable, which terminates the program.
    if (clock_.Sleepers() == 0) {
      ADD_FAILURE() << "the timer task never sleeps";
      ctx->Cancel();
      delivery.join();
      wait_.Wait();
      continue;
    }
    EXPECT_FALSE(agent.AwaitDeliveriesFor(1, 200ms));
    EXPECT_EQ(log.Count({"WARN", c.warning}), 1u);

    // Just short of the period nothing fires; a few periods on the entry is out.
    clock_.Advance(c.period - 1s);
    EXPECT_FALSE(agent.AwaitDeliveriesFor(1, 50ms));
    bool delivered = false;
    // More than one period may be needed: a lone event in the postponing table is due on the
    // second tick, whereas a flush batch is due on the first.
    for (int period = 0; period < 4 && !delivered; ++period) {
      clock_.Advance(c.period);
      delivered = agent.AwaitDeliveriesFor(1, 200ms);
    }
    EXPECT_TRUE(delivered);
    // The queue is left open because the next round uses it again, so this stop ends at its
    // deadline and not at the end of the queue.
    ctx->Cancel();
    delivery.join();
    wait_.Wait();
  }
}

// ---- One delivery: answers and failures -----------------------------------------------------------

// The answer also decides the checkpoint of the delivered record (resumed after 10, the record is 11):
// accepted or refused, it is handled; without an answer it holds the checkpoint for the rest of the run.
TEST_F(DeliveryTest, StatusFileIsWrittenOnlyAfterAnAcceptedDelivery) {
  struct Case {
    protocol::ResponseStatus status;
    std::optional<std::string> request_failure;
    std::optional<std::string> status_failure;
    std::optional<std::string> close_failure;
    std::size_t status_writes;
    std::uint64_t checkpoint;
    // One inner list per expected log line; all parts of a list must appear in the same line.
    std::vector<std::vector<std::string_view>> lines;
  };
  // In order: accepted, refused, no answer, failed status write, failed close. The last two follow
  // an accepted request, so the record counts as handled and the checkpoint still moves to 11.
  // Only the missing answer leaves it at 10.
  const std::vector<Case> cases = {
      {200, {}, {}, {}, 1, 11, {{"INFO", "agent Core response: 200"}, {"INFO", "send request with events: {"}}},
      {500, {}, {}, {}, 0, 11, {{"INFO", "agent Core response: 500"}}},
      {200, "broken pipe", {}, {}, 0, 10, {{"ERROR", "broken pipe failed to get server response"}}},
      {200, {}, "disk full", {}, 1, 11, {{"ERROR", "disk full  Error while writing to the file"}}},
      {200, {}, {}, "close failed", 1, 11, {{"ERROR", "close failed Error while closing pipes"}}},
  };
  for (const Case& c : cases) {
    config::CheckpointTracker checkpoints;
    checkpoints.Seed({{"System", 10}});
    auto lane = checkpoints.Register("System", "rule");
    EventLogMessage event = Event("a", 1, "one", 0);
    event.Tickets = config::CheckpointTickets(lane->Take(11));
    FakeAgent agent;
    agent.status = c.status;
    agent.request_failure = c.request_failure;
    agent.status_failure = c.status_failure;
    agent.close_failure = c.close_failure;
    CapturedLog log;
    EventLogServer server = Server();
    server.Logger = &log.Log();
    // Installed on this server's links alone, so each case has its own agent and the one in the
    // fixture sees nothing.
    agent.Install(server.Links, clock_);
    server.sendRequestToAgent(ctx_, {event}, true);
    ASSERT_EQ(agent.Deliveries().size(), 1u);
    // Compares the times as well as the number: each write must be given the fake clock's current
    // time.
    EXPECT_EQ(agent.StatusWrites(), std::vector<SystemTime>(c.status_writes, clock_.Now())) << c.status;
    EXPECT_EQ(checkpoints.Checkpoints().front().RecordID, c.checkpoint)
        << c.status << " " << c.request_failure.value_or("");
    for (const auto& parts : c.lines) {
      std::size_t found = 0;
      for (const std::string& line : log.Lines()) {
        // `all_of` gives a bool that adds 1 for a matching line, so `found` counts the lines that
        // hold every part.
        found += std::all_of(parts.begin(), parts.end(),
                             [&](std::string_view part) { return line.find(part) != std::string::npos; });
      }
      EXPECT_EQ(found, 1u) << parts.back();
    }
    // The `||` chain is evaluated before `?:`, so any configured failure means one ERROR line. A
    // refusal with status 500 is not logged as an error.
    EXPECT_EQ(log.Count({"ERROR"}), c.request_failure || c.status_failure || c.close_failure ? 1u : 0u);
  }
}

TEST(ExtractEventHeadersTest, FiveKeysPerEventEachOnce) {
  EventLogMessage event = Event("a", 7036, "x", 0);
  const std::vector<std::string> single = extractEventHeaders({event});
  const std::vector<std::string> expected = {
      "eventlog_event7036",
      "eventlog_event7036_fac17",
      "eventlog_event7036_sev4",
      "eventlog_event7036_sev4_fac17",
      "eventlog_event7036_sev4_fac17_source78822a0ee93db932e400d0dc78bf41b5",
  };
  // The sets ignore order and repeats; the size check that follows rules out repeats.
  EXPECT_EQ(std::set<std::string>(single.begin(), single.end()),
            std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(single.size(), 5u);

  EXPECT_EQ(extractEventHeaders({event, event}).size(), 5u);
  // Same id and facility, but another source and severity. Three of the five keys contain one of
  // these and differ, which gives 5 + 3 = 8.
  EventLogMessage other = event;
  other.Source = "";
  other.Severity = 2;
  const auto both = extractEventHeaders({event, other});
  EXPECT_EQ(both.size(), 8u);  // the id alone and the id with the facility are shared
  EXPECT_NE(std::find(both.begin(), both.end(),
                      "eventlog_event7036_sev2_fac17_sourced41d8cd98f00b204e9800998ecf8427e"),
            both.end());
  EXPECT_TRUE(extractEventHeaders({}).empty());
}

// ---- Over a real pipe -----------------------------------------------------------------------------

class PipeDeliveryTest : public DeliveryTest {
 protected:
  // Gives each test its own pipe folder through the environment, so tests that run at the same
  // time do not meet on the same pipe name.
  void SetUp() override {
    auto root =
        MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-delivery-test-").string());
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    SetEnvironmentValue("QUILLON_PIPE_DIR", root_ + "/pipes");
  }
  void TearDown() override {
    UnsetEnvironmentValue("QUILLON_PIPE_DIR");
    quillon::testing::RemoveTree(root_);
  }

  // Accepts one connection on the agent's pipe, keeps the request's bytes and answers with `answer`
  // (never, when empty: the connection then stays open until `release` is set).
  std::future<std::string> ServeOnce(std::string answer) {
    // The pipe is created before the serving task starts, so a client may dial as soon as this
    // function has returned.
    auto listener = transport::GetPipeServer().CreatePipe(kPipe, nullptr);
    EXPECT_TRUE(listener) << listener.error().Text();
    // The future of such a task blocks in its destructor until the task ends. A test that uses an
    // empty answer must therefore call `Release()`, or it hangs.
    return std::async(std::launch::async, [this, listener = std::shared_ptr(std::move(*listener)), answer] {
      auto conn = listener->Accept();
      if (!conn) return std::string();
      std::string bytes = ReadRequestBytes(**conn);
      if (answer.empty()) {
        std::unique_lock lock(release_mutex_);
        // The predicate makes a release that came before this wait count too.
        release_cv_.wait(lock, [&] { return release_; });
      } else {
        (void)(*conn)->Write(answer);
      }
      (void)(*conn)->Close();
      (void)listener->Close();
      return bytes;
    });
  }

  // The client keeps its connection open for the answer, so reading until the end of the stream
  // would block. The request is complete once the head and `Content-Length` further bytes are
  // there: with the blank line at position 100 and a length of 50, that is 100 + 4 + 50 = 154
  // bytes.
  static std::string ReadRequestBytes(transport::Conn& conn) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      auto end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (RE2::PartialMatch(bytes.substr(0, end), R"(Content-Length: (\d+))", &length) &&
            bytes.size() >= end + 4 + length) {
          return bytes;
        }
      }
      auto count = conn.Read(buffer);
      // When the stream ends or fails early, the part received so far is returned, and the test's
      // comparison shows what is lacking.
      if (!count) return bytes;
      bytes.append(buffer, *count);
    }
  }

  void Release() {
    std::lock_guard lock(release_mutex_);
    release_ = true;
    release_cv_.notify_all();
  }

  // Drops the fakes so that the real dial, request and status write run over the pipe. The clock
  // stays fake, so dial pauses take no real time, and an exit is recorded instead of ending the
  // test run.
  EventLogServer RealServer() {
    EventLogServer server = Server();
    server.PluginToAgentPipe = kPipe;
    server.Links = AgentLinks{};
    server.Links.clock = &clock_;
    server.Links.exit = [this](int code) { exits_.push_back(code); };
    return server;
  }

  static constexpr const char* kPipe = R"(\\.\pipe\DeliveryTestToCore)";
  static constexpr const char* kAnswer200 =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK";
  std::string root_;
  std::vector<int> exits_;
  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  bool release_ = false;
};

TEST_F(PipeDeliveryTest, RequestBytesAreExactlyWhatTheAgentExpects) {
  auto served = ServeOnce(kAnswer200);
  EventLogServer server = RealServer();
  std::vector<SystemTime> writes;
  // Replaced so that the test sees the time it is given and no status file is touched.
  server.Links.writeStatus = [&](SystemTime now) {
    writes.push_back(now);
    return Ok();
  };
  EventLogMessage event = Event("a", 7036, "Service <Spooler> & \"print\"", 0);
  event.OriginID = "";
  server.sendRequestToAgent(ctx_, {event}, true);
  const std::string bytes = served.get();

  const std::string body =
      R"({"hostname":"host-a","source":"Service Control Manager","legacySourceName":"","channel":"System",)"
      R"("facility":17,"severity":4,"logLevel":"Information","eventID":7036,)"
      R"("message":"Service \u003cSpooler\u003e \u0026 \"print\"","xmlView":"",)"
      R"("createdAt":"2026-01-28T10:31:55Z","duplications":0})";
  std::string id;
  // The id differs for each request, so it is taken from the bytes and put into the expected text.
  // Its form is checked on its own: a version 4 UUID, with a 4 at the start of the third group and
  // 8, 9, a or b at the start of the fourth.
  ASSERT_TRUE(RE2::PartialMatch(bytes, "X-Request-Id: ([0-9a-f-]{36})\r\n", &id)) << bytes;
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Compares every byte, so header order, spelling and the empty Host value are all fixed.
  // Content-Length is the size of the escaped body.
  const std::string expected =
      "POST /eventlog/data HTTP/1.1\r\n"
      "Host: \r\n"
      "User-Agent: longRunningPlugin\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Orvane-Plugin-Broker-Path: /eventLog\r\n"
      "Orvane-Plugin-Event-Id: eventlog_event7036\r\n"
      "Orvane-Plugin-Event-Id: eventlog_event7036_fac17\r\n"
      "Orvane-Plugin-Event-Id: eventlog_event7036_sev4\r\n"
      "Orvane-Plugin-Event-Id: eventlog_event7036_sev4_fac17\r\n"
      "Orvane-Plugin-Event-Id: eventlog_event7036_sev4_fac17_source78822a0ee93db932e400d0dc78bf41b5\r\n"
      "Orvane-Plugin-Persist-Data: true\r\n"
      "X-Request-Id: " +
      id +
      "\r\n"
      "\r\n" +
      body;
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(writes, std::vector<SystemTime>{clock_.Now()});
  EXPECT_EQ(log_.Count({"INFO", "agent Core response: 200"}), 1u);
}

TEST_F(PipeDeliveryTest, ErrorReportWithoutEventIdsCarriesNoEventIdHeader) {
  auto served = ServeOnce(kAnswer200);
  auto conn = transport::GetPipeClient().DialPipe(kPipe, 5s);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Calls the request function itself, without a server around it. An empty id list must leave the
  // header out altogether, not send it with an empty value.
  auto answer = requestAgent("/eventlog/data", R"({"error":"x"})", {}, **conn, "/errors");
  (void)(*conn)->Close();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Status, 200);
  const std::string bytes = served.get();
  EXPECT_NE(bytes.find("Orvane-Plugin-Broker-Path: /errors\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("Orvane-Plugin-Event-Id"), std::string::npos);
}

TEST_F(PipeDeliveryTest, ProcessStatusFileChangesOnlyWhenTheAgentAccepts) {
  const std::string config_path = root_ + "/quillon_cfg.json";
  config::SetStatusConfigPath(config_path);
  const std::string status_path = config::StatusFilePath();
  // The status file lies beside the configuration file, with "_cfg" in its name replaced by
  // "_status".
  ASSERT_EQ(status_path, root_ + "/quillon_status.json");
  // Fills the record map that the status file is written from. The file is then overwritten with a
  // marker, so any later write is noticed.
  config::WriteMapForAllGlobalEvtStatus({{"System", 5000}});
  { std::ofstream(status_path) << "untouched"; }
  auto read_status = [&] {
    std::stringstream text;
    text << std::ifstream(status_path).rdbuf();
    return text.str();
  };

  auto rejected = ServeOnce("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  RealServer().sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true);
  // Waits until the server has finished and closed its listener, so that the next `ServeOnce` can
  // use the same pipe name.
  rejected.get();
  EXPECT_EQ(read_status(), "untouched");

  auto accepted = ServeOnce(kAnswer200);
  RealServer().sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true);
  accepted.get();
  const auto status = nlohmann::json::parse(read_status());
  EXPECT_EQ(status["lastEvtRecordID"],
            nlohmann::json::parse(R"([{"channelName":"System","recordId":5000}])"));
  EXPECT_TRUE(status["lastSuccessEvent"].get<std::string>().starts_with("2026-01-28T"));
  // The path belongs to the whole process, so it is moved away from the folder that `TearDown` is
  // about to remove.
  config::SetStatusConfigPath("../quillon_cfg.json");
}

TEST_F(PipeDeliveryTest, AnswersWithLargeHeadersAreReadUpToTheLimitsAndRefusedBeyond) {
  EventLogServer server = RealServer();
  int writes = 0;
  server.Links.writeStatus = [&](SystemTime) {
    ++writes;
    return Ok();
  };
  const auto with_value = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(size, 'w') + "\r\nContent-Length: 2\r\n\r\nOK";
  };
  // A head of exactly `size` bytes: as many full-length values as fit, then the rest.
  const auto with_head = [](std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (;;) {
      // Room left for header lines once the two bytes of the closing blank line are set aside.
      const std::size_t room = size - head.size() - 2;
      // A line costs 10 bytes besides its value: 8 for "X-Fill: " and 2 for the line end. For a
      // head of 100 bytes, the first two lines take 36 and the room is 62, so the value gets 52
      // and 36 + 62 + 2 = 100. The body "OK" is not part of the head.
      if (room <= 10 + protocol::kMaxHeaderValueBytes) {
        head += "X-Fill: " + std::string(room - 10, 'w') + "\r\n";
        break;
      }
      head += "X-Fill: " + std::string(protocol::kMaxHeaderValueBytes, 'w') + "\r\n";
    }
    return head + "\r\nOK";
  };
  struct Case {
    const char* name;
    std::string answer;
    const char* refusal;  // empty when the answer is read
  };
  const Case cases[] = {
      {"value of 64 KiB", with_value(64 * 1024), ""},
      {"value at the limit", with_value(protocol::kMaxHeaderValueBytes), ""},
      {"value one byte over", with_value(protocol::kMaxHeaderValueBytes + 1), "header field value larger than"},
      {"head at the limit", with_head(protocol::kMaxHeaderBytes), ""},
      {"head one byte over", with_head(protocol::kMaxHeaderBytes + 1), "message header larger than"},
  };
  int accepted = 0;
  int refused = 0;
  for (const Case& c : cases) {
    auto served = ServeOnce(c.answer);
    server.sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true);
    // The request itself went out in full in every case; only the reading of the answer differs.
    EXPECT_NE(served.get().find("\"message\":\"one\""), std::string::npos) << c.name;
    if (std::string_view(c.refusal).empty()) {
      ++accepted;
    } else {
      ++refused;
      EXPECT_EQ(log_.Count({"ERROR", c.refusal, "failed to get server response"}), 1u) << c.name;
    }
    // The counts grow over all cases, because they share one server and one log.
    EXPECT_EQ(writes, accepted) << c.name;  // the status file follows accepted deliveries only
    EXPECT_EQ(log_.Count({"INFO", "agent Core response: 200"}), static_cast<std::size_t>(accepted)) << c.name;
    EXPECT_EQ(log_.Count({"ERROR", "failed to get server response"}), static_cast<std::size_t>(refused)) << c.name;
  }

  // The next delivery is answered normally.
  auto served = ServeOnce(kAnswer200);
  server.sendRequestToAgent(ctx_, {Event("a", 2, "two", 0)}, true);
  EXPECT_NE(served.get().find("\"message\":\"two\""), std::string::npos);
  EXPECT_EQ(writes, accepted + 1);
}

TEST_F(PipeDeliveryTest, AgentThatNeverAnswersCostsOneAnswerTimeout) {
  auto served = ServeOnce("");
  EventLogServer server = RealServer();
  // Real time, not the fake clock: shortened so that the test doesn't wait the full limit of a
  // minute.
  server.Links.answerTimeout = 200ms;
  std::vector<SystemTime> writes;
  server.Links.writeStatus = [&](SystemTime now) {
    writes.push_back(now);
    return Ok();
  };
  server.sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true);
  // Lets the server task leave its wait; without this `served.get()` would block.
  Release();
  served.get();
  EXPECT_EQ(log_.Count({"ERROR", transport::kErrTimeout, "failed to get server response"}), 1u);
  EXPECT_TRUE(writes.empty());
}

// A pipe client that counts dials and can fail the first ones before passing on to the real one.
class CountingPipes final : public transport::ClientPipe {
 public:
  explicit CountingPipes(int fail_first) : fail_first_(fail_first) {}
  Result<std::unique_ptr<transport::Conn>> DialPipe(
      std::string_view name, std::optional<std::chrono::nanoseconds> timeout) override {
    {
      std::lock_guard lock(mutex_);
      // The attempt is counted before it is made. The lock has to end with this block, because
      // `Dials()` below takes the same mutex.
      timeouts_.push_back(timeout);
    }
    // The current attempt is already in the count. With `fail_first` 1, the first dial gives 1 <=
    // 1 and fails, the second 2 <= 1 and goes to the real pipe; with 0, every dial is real.
    auto result = Dials() <= fail_first_
                      ? Result<std::unique_ptr<transport::Conn>>(Fail("open: connection refused"))
                      : transport::GetPipeClient().DialPipe(name, timeout);
    std::lock_guard lock(mutex_);
    // Raised after the attempt, so `AwaitDone(n)` returns only when n results are there, not when
    // n attempts have begun.
    ++done_;
    changed_.notify_all();
    return result;
  }
  int Dials() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(timeouts_.size());
  }
  void AwaitDone(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }
  std::vector<std::optional<std::chrono::nanoseconds>> Timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  int fail_first_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::optional<std::chrono::nanoseconds>> timeouts_;
  int done_ = 0;
};

TEST_F(PipeDeliveryTest, UnreachableAgentEndsTheProcessWithStatusZeroAfterTwoPauses) {
  CountingPipes pipes(0);  // nobody listens: every real dial fails
  EventLogServer server = RealServer();
  server.Links.pipes = &pipes;
  const SystemTime start = clock_.Now();
  // Runs on another thread, because the dialling sleeps on the fake clock, which this thread has
  // to move.
  auto dialled = std::async(std::launch::async, [&] { return dialAgentPipe(server, ctx_); });
  for (int failures = 1; failures <= 2; ++failures) {
    // The order matters: first the failed dial, then the sleeper on the clock, then the advance.
    // An advance made before the pause began would not wake it.
    pipes.AwaitDone(failures);
    clock_.AwaitSleepers(1);
    EXPECT_TRUE(exits_.empty());
    clock_.Advance(kDialPause);
  }
  auto result = dialled.get();
  // The recorded exit returns, which the real one would not, so the call comes back here with a
  // failure.
  EXPECT_FALSE(result);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(pipes.Dials(), 3);
  // Three attempts have two pauses between them, 3 s each, and none after the last.
  EXPECT_EQ(clock_.Now() - start, 6s);
  for (const auto& timeout : pipes.Timeouts())
    EXPECT_EQ(timeout, std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(log_.Count({"ERROR", "error dialing pipe"}), 3u);
  // The last line says why the process ends, and names the pipe.
  ASSERT_FALSE(log_.Lines().empty());
  const std::string last = log_.Lines().back();
  EXPECT_NE(last.find("ERROR"), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("the agent's pipe ") + kPipe + transport::PipeFolderNote() +
                      " can not be reached after 3 attempts: exiting"),
            std::string::npos)
      << last;
#ifndef _WIN32
  // The folder where the agent's socket was looked for.
  EXPECT_NE(last.find("(pipe folder " + *transport::posix::PipeDirectoryPath() + ")"), std::string::npos)
      << last;
  EXPECT_EQ(log_.Count({"ERROR", "error dialing pipe (pipe folder "}), 3u);
#endif
}

TEST_F(PipeDeliveryTest, DialThatSucceedsOnTheSecondAttemptDelivers) {
  auto served = ServeOnce(kAnswer200);
  // The first dial is refused although the server is already listening, so the second one can
  // succeed.
  CountingPipes pipes(1);
  EventLogServer server = RealServer();
  server.Links.pipes = &pipes;
  server.Links.writeStatus = [](SystemTime) { return Ok(); };
  auto sending = std::async(std::launch::async,
                            [&] { server.sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true); });
  // Waits for the refused dial and for the pause after it, so that this one advance is sure to end
  // the pause.
  pipes.AwaitDone(1);
  clock_.AwaitSleepers(1);
  clock_.Advance(kDialPause);
  sending.get();
  EXPECT_NE(served.get().find("\"message\":\"one\""), std::string::npos);
  EXPECT_EQ(pipes.Dials(), 2);
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(log_.Count({"ERROR", "error dialing pipe"}), 1u);
  EXPECT_EQ(log_.Count({"INFO", "agent Core response: 200"}), 1u);
}

TEST_F(PipeDeliveryTest, ADeliveryOnItsWayWhenTheStopBeginsEndsAtTheStopsDeadline) {
  auto served = ServeOnce("");  // takes the request and never answers
  EventLogServer server = RealServer();
  server.Stopping = std::make_shared<StopDeadline>();
  auto sending = std::async(std::launch::async,
                            [&] { server.sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true); });
  while (log_.Count({"send request with events"}) == 0) std::this_thread::sleep_for(1ms);

  // Without the stop it would wait the whole answer limit of a minute.
  const auto begun = std::chrono::steady_clock::now();
  server.Stopping->Begin(begun + 200ms);
  // The limit of 5 s makes a failure show as `ended == false`, well before the ordinary answer
  // limit runs out.
  const bool ended = sending.wait_for(5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - begun;
  // Released before the assertion: if that returned early, the future of the server task would
  // block in its destructor.
  Release();
  served.get();
  ASSERT_TRUE(ended);
  EXPECT_GE(took, 150ms);
  EXPECT_EQ(log_.Count({"ERROR", transport::kErrTimeout, "failed to get server response"}), 1u);
}

TEST_F(PipeDeliveryTest, OnceTheStopsDeadlineHasPassedNothingIsDialledAndTheProcessIsNotEnded) {
  CountingPipes pipes(0);  // nobody listens
  EventLogServer server = RealServer();
  server.Links.pipes = &pipes;
  server.Stopping = std::make_shared<StopDeadline>();
  // A deadline of now has already passed by the time the delivery looks at it.
  server.Stopping->Begin(std::chrono::steady_clock::now());

  server.sendRequestToAgent(ctx_, {Event("a", 1, "one", 0)}, true);
  // The delivery looks at the deadline before it dials, so no attempt is made at all.
  EXPECT_EQ(pipes.Dials(), 0);
  EXPECT_EQ(log_.Count({"WARN", "the stop's time is up"}), 1u);

  // Dialling itself gives up at the deadline instead of pausing and ending the process.
  EXPECT_FALSE(dialAgentPipe(server, ctx_));
  EXPECT_EQ(pipes.Dials(), 1);
  // The dial timeout is cut to the time left, which is nothing, where it would otherwise be 60 s.
  // One attempt is still made, and it is not followed by a pause or an exit.
  EXPECT_EQ(pipes.Timeouts().at(0), std::optional<std::chrono::nanoseconds>(0ns));
  EXPECT_TRUE(exits_.empty());
}

}  // namespace
}  // namespace quillon::agent
