// The flush-mode batch and the delivery task draining the event queue in runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/delivery.h"
#include "agent/tests/delivery_test_util.h"
#include "processor/tests/processor_test_util.h"

namespace quillon::agent {
namespace {

using processor::EventLogMessage;

using testing::kBase;
using testing::NullConn;

// Events built with the default offset share one timestamp, so two of them with the same id differ
// at most in their message.
EventLogMessage Event(std::int64_t id, std::string message, int at_ms = 0) {
  return testing::ServiceEvent(id, std::move(message), at_ms);
}

// Many ids interleaved, repeats with equal and differing messages.
std::vector<EventLogMessage> Interleaved(int count, int ids) {
  // Ids follow (i * 7) % ids, so neighbours differ and an id returns after `ids` steps when 7 and
  // `ids` share no factor. With 11 ids, events 0, 11 and 22 are all id 100 with messages m0, m2
  // and m1; event 33 brings m0 again. That gives each id both new messages and exact repeats, in
  // runs broken up by other ids.
  std::vector<EventLogMessage> events;
  for (int i = 0; i < count; ++i)
    events.push_back(Event(100 + (i * 7) % ids, "m" + std::to_string(i % 3), i));
  return events;
}

// Feeds the same events to `addToEvents` and to `FlushBatch` and demands equal lists, so
// `addToEvents` defines the right result here. The small cases cover a return to an earlier id, an
// exact repeat, a message that comes back after a different one, and a first message that is
// empty. The last case has enough ids and repeats to show a wrong lookup or a changed order.
TEST(FlushBatchTest, FoldsExactlyAsTheBatchListDoes) {
  const std::vector<std::vector<EventLogMessage>> cases = {
      {Event(1, "a"), Event(2, "b"), Event(1, "c")},
      {Event(1, "a"), Event(1, "a")},
      {Event(1, "a"), Event(1, "b"), Event(1, "a")},
      {Event(3, ""), Event(3, "x")},
      Interleaved(500, 37),
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<EventLogMessage> expected;
    FlushBatch batch;
    for (const EventLogMessage& event : cases[c]) {
      addToEvents(expected, event);
      batch.Add(event);
    }
    EXPECT_EQ(batch.Events(), expected) << "case " << c;
  }
}

// Id 2 was second before `Clear` and comes first afterwards, so a position remembered from the old
// contents would show up as a wrong order or a wrong fold.
TEST(FlushBatchTest, ClearedBatchStartsAfresh) {
  FlushBatch batch;
  batch.Add(Event(1, "a"));
  batch.Add(Event(2, "b"));
  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  batch.Add(Event(2, "c"));
  batch.Add(Event(2, "d"));
  batch.Add(Event(1, "e"));
  // Two events with id 2 become one whose messages are joined with "; " and whose `Duplications`
  // is 1: it counts the repeats, not the first event.
  EventLogMessage two = Event(2, "c; d");
  two.Duplications = 1;
  EXPECT_EQ(batch.Events(), (std::vector<EventLogMessage>{two, Event(1, "e")}));
}

// The delivery task in flush mode beside an agent link that records each body and can hold a
// delivery back until released.
class FlushDeliveryTest : public ::testing::Test {
 protected:
  FlushDeliveryTest() {
    config_->agentPath.data = "/eventlog/data";
    // `AwaitDeliveriesTicking` advances the clock by one second per attempt to match this
    // interval; change both together.
    config_->flushInterval = 1;
    server_.Cfg = config_;
    server_.Logger = &log_.Log();
    server_.GlobalWait = &wait_;
    server_.EventCh = &queue_;
    server_.Links.clock = &clock_;
    server_.Links.dialAgentPipe = [](const EventLogServer&,
                                     const ContextPtr&) -> Result<std::unique_ptr<transport::Conn>> {
      return std::make_unique<NullConn>();
    };
    server_.Links.requestAgent = [this](std::string_view, std::string_view body,
                                        const std::vector<std::string>&, transport::Conn&,
                                        std::string_view) -> Result<protocol::Response> {
      // The body is recorded before the wait, so a test can see that a batch is on its way while
      // its answer is still held back. The wait gives up `mutex_`, which is what lets `Bodies`,
      // `Release` and `AwaitDeliveriesTicking` run meanwhile.
      std::unique_lock lock(mutex_);
      bodies_.emplace_back(body);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      return protocol::Response{};
    };
    server_.Links.writeStatus = [](SystemTime) { return Ok(); };
  }

  // Waits until `count` deliveries were made, advancing the clock a flush interval at a time.
  bool AwaitDeliveriesTicking(std::size_t count) {
    // Gives up after about ten seconds of real time: 200 attempts of 50 ms each. The count is
    // checked before each advance, so a delivery that has already been made doesn't move the
    // clock.
    for (int attempt = 0; attempt < 200; ++attempt) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return bodies_.size() >= count; }))
          return true;
      }
      // Advanced outside the block above, so `mutex_` is free for a delivery that the tick sets
      // off.
      clock_.Advance(std::chrono::seconds(1));
    }
    return false;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  FakeClock clock_{kBase};
  processor::testing::CapturedLog log_;
  WaitGroup wait_;
  processor::EventQueue queue_{processor::kEventQueueCapacity};
  std::shared_ptr<config::QuillonConfig> config_ = std::make_shared<config::QuillonConfig>();
  EventLogServer server_;
  ContextPtr ctx_ = Context::Background()->WithTransactionId("tx-1");
  // Guards `bodies_` and `holding_`, which the agent link and the test may use from different
  // threads.
  std::mutex mutex_;
  // Signals both a new body and a release. The waiters have different conditions, so every
  // notification must go to all of them.
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  bool holding_ = false;  // deliveries wait for Release
};

TEST_F(FlushDeliveryTest, EventsBeyondTheQueuesCapacityAllArriveFoldedInOneArray) {
  // Single events and runs, as several reading tasks would hand them over.
  std::vector<std::vector<EventLogMessage>> hand_overs;
  const std::vector<EventLogMessage> events = Interleaved(1000, 11);
  for (std::size_t i = 0; i < events.size();) {
    // Hand-overs alternate between one event and up to 40: 1, 40, 1, 40 and so on. After 24 such
    // pairs 984 events are placed, and the remaining 16 go as 1 and 15.
    const std::size_t size = hand_overs.size() % 2 == 0 ? 1 : std::min<std::size_t>(40, events.size() - i);
    hand_overs.emplace_back(events.begin() + static_cast<std::ptrdiff_t>(i),
                            events.begin() + static_cast<std::ptrdiff_t>(i + size));
    i += size;
  }
  std::thread producer([&] {
    for (auto& hand_over : hand_overs) {
      if (hand_over.size() == 1) {
        ASSERT_EQ(queue_.Send(hand_over[0]), SendResult::kSent);
      } else {
        ASSERT_EQ(queue_.SendAll(std::span(hand_over)), SendResult::kSent);
      }
    }
    queue_.Close();
  });
  server_.startClient(ctx_);  // the clock never moves: returns once the closed queue is drained and sent
  producer.join();
  ctx_->Cancel();
  wait_.Wait();

  std::vector<EventLogMessage> expected;
  for (const EventLogMessage& event : events) addToEvents(expected, event);
  // Checks the workload itself: 7 and 11 share no factor, so all 11 ids occur and the 1000 events
  // must fold to 11 entries.
  ASSERT_EQ(expected.size(), 11u);
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], processor::EventLogMessagesJSON(expected));
}

TEST_F(FlushDeliveryTest, QueueIsDrainedWhileABatchIsOnItsWayAndBatchesArriveInOrder) {
  holding_ = true;
  std::thread delivery([&] { server_.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event(1, "first")), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queue is empty by now, so the delivery task has taken the event before the clock is moved
  // to make its batch due.
  ASSERT_TRUE(AwaitDeliveriesTicking(1));

  // The agent has not answered the first batch; more than a queue's worth of events still goes in.
  std::vector<EventLogMessage> later = Interleaved(3 * processor::kEventQueueCapacity, 5);
  // The expected result is folded from this copy, as `later` itself is handed to the queue as a
  // mutable span on another thread.
  const std::vector<EventLogMessage> sent = later;
  // Three times the capacity can't fit at once, so this call can finish only if the delivery task
  // keeps taking events while the agent link is held.
  auto handed_over = std::async(std::launch::async, [&] { return queue_.SendAll(std::span(later)); });
  const bool drained = handed_over.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(drained) << "the event queue stayed full while a batch was on its way";
  if (!drained) Release();  // so that the test can still end
  EXPECT_EQ(handed_over.get(), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The later events have left the queue but must not have been sent: the first batch is still
  // unanswered.
  EXPECT_EQ(Bodies().size(), 1u);

  // `holding_` stays false from here on, so the second batch is answered at once.
  Release();
  ASSERT_TRUE(AwaitDeliveriesTicking(2));
  std::vector<EventLogMessage> expected;
  for (const EventLogMessage& event : sent) addToEvents(expected, event);
  const std::vector<std::string> bodies = Bodies();
  EXPECT_EQ(bodies[0], processor::EventLogMessagesJSON(std::vector<EventLogMessage>{Event(1, "first")}));
  EXPECT_EQ(bodies[1], processor::EventLogMessagesJSON(expected));

  ctx_->Cancel();
  queue_.Close();  // as the event processor does once its reading tasks have ended
  delivery.join();
  wait_.Wait();
  EXPECT_EQ(Bodies().size(), 2u);
}

TEST_F(FlushDeliveryTest, CancellationWaitsForTheBatchOnItsWay) {
  holding_ = true;
  std::thread delivery([&] { server_.startClient(ctx_); });
  ASSERT_EQ(queue_.Send(Event(1, "first")), SendResult::kSent);
  while (queue_.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(AwaitDeliveriesTicking(1));
  ctx_->Cancel();
  queue_.Close();
  // Gives a delivery task that wrongly ignores its batch time to finish and log its end before the
  // check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log_.Count({"DEBUG", "Finish start client"}), 0u) << "the delivery task ended before its batch";
  Release();
  delivery.join();
  wait_.Wait();
  EXPECT_EQ(log_.Count({"DEBUG", "Finish start client"}), 1u);
  // The held request's answer is still taken and logged although the context was cancelled before
  // it came.
  EXPECT_EQ(log_.Count({"INFO", "agent Core response: 200"}), 1u);
}

}  // namespace
}  // namespace quillon::agent
