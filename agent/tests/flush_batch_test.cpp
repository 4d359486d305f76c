// The flush-mode batch and the delivery task draining the event queue in runs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/delivery.h"
#include "processor/tests/processor_test_util.h"

namespace quillon::agent {
namespace {

using processor::EventLogMessage;

const SystemTime kBase = SystemTime(std::chrono::seconds(1'769'596'315));

EventLogMessage Event(std::int64_t id, std::string message, int at_ms = 0) {
  EventLogMessage event;
  event.Hostname = "host";
  event.Source = "Service Control Manager";
  event.Channel = "System";
  event.Facility = 17;
  event.Severity = 4;
  event.LogLevel = "Information";
  event.EventID = id;
  event.Message = std::move(message);
  event.CreatedAt = kBase + std::chrono::milliseconds(at_ms);
  return event;
}

// Many ids interleaved, repeats with equal and differing messages.
std::vector<EventLogMessage> Interleaved(int count, int ids) {
  std::vector<EventLogMessage> events;
  for (int i = 0; i < count; ++i)
    events.push_back(Event(100 + (i * 7) % ids, "m" + std::to_string(i % 3), i));
  return events;
}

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

TEST(FlushBatchTest, ClearedBatchStartsAfresh) {
  FlushBatch batch;
  batch.Add(Event(1, "a"));
  batch.Add(Event(2, "b"));
  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  batch.Add(Event(2, "c"));
  batch.Add(Event(2, "d"));
  batch.Add(Event(1, "e"));
  EventLogMessage two = Event(2, "c; d");
  two.Duplications = 1;
  EXPECT_EQ(batch.Events(), (std::vector<EventLogMessage>{two, Event(1, "e")}));
}

// A connection that carries nothing: the recording request link never touches it.
class NullConn final : public transport::Conn {
 public:
  Result<std::size_t> Read(std::span<char>) override { return std::unexpected(protocol::EndOfStream()); }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return Ok(); }
  void SetDeadline(transport::Deadline) override {}
  void SetReadDeadline(transport::Deadline) override {}
  void SetWriteDeadline(transport::Deadline) override {}
  Status CloseWrite() override { return Ok(); }
  transport::PipeAddress LocalAddr() const override { return {"local"}; }
  transport::PipeAddress RemoteAddr() const override { return {"remote"}; }
};

TEST(FlushDeliveryTest, EventsBeyondTheQueuesCapacityAllArriveFoldedInOneArray) {
  FakeClock clock{kBase};  // never advanced: the only send is the one made when the queue closes
  processor::testing::CapturedLog log;
  WaitGroup wait;
  processor::EventQueue queue{processor::kEventQueueCapacity};
  auto config = std::make_shared<config::QuillonConfig>();
  config->agentPath.data = "/eventlog/data";
  config->flushInterval = 1;
  std::mutex mutex;
  std::vector<std::string> bodies;

  EventLogServer server;
  server.Cfg = config;
  server.Logger = &log.Log();
  server.GlobalWait = &wait;
  server.EventCh = &queue;
  server.Links.clock = &clock;
  server.Links.dialAgentPipe = [](const EventLogServer&,
                                  const ContextPtr&) -> Result<std::unique_ptr<transport::Conn>> {
    return std::make_unique<NullConn>();
  };
  server.Links.requestAgent = [&](std::string_view, std::string_view body, const std::vector<std::string>&,
                                  transport::Conn&, std::string_view) -> Result<protocol::Response> {
    std::lock_guard lock(mutex);
    bodies.emplace_back(body);
    return protocol::Response{};
  };
  server.Links.writeStatus = [](SystemTime) { return Ok(); };

  // Single events and runs, as several reading tasks would hand them over.
  std::vector<std::vector<EventLogMessage>> hand_overs;
  const std::vector<EventLogMessage> events = Interleaved(1000, 11);
  for (std::size_t i = 0; i < events.size();) {
    const std::size_t size = hand_overs.size() % 2 == 0 ? 1 : std::min<std::size_t>(40, events.size() - i);
    hand_overs.emplace_back(events.begin() + static_cast<std::ptrdiff_t>(i),
                            events.begin() + static_cast<std::ptrdiff_t>(i + size));
    i += size;
  }
  std::thread producer([&] {
    for (auto& hand_over : hand_overs) {
      if (hand_over.size() == 1) {
        ASSERT_EQ(queue.Send(hand_over[0]), SendResult::kSent);
      } else {
        ASSERT_EQ(queue.SendAll(std::span(hand_over)), SendResult::kSent);
      }
    }
    queue.Close();
  });
  auto ctx = Context::Background()->WithTransactionId("tx-1");
  server.startClient(ctx);  // returns once the closed queue is drained
  producer.join();
  ctx->Cancel();
  wait.Wait();

  std::vector<EventLogMessage> expected;
  for (const EventLogMessage& event : events) addToEvents(expected, event);
  ASSERT_EQ(expected.size(), 11u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], processor::EventLogMessagesJSON(expected));
}

}  // namespace
}  // namespace quillon::agent
