// Folding and delivery of events to the agent.
//
// Postponing mode (no flush interval): every event waits in a table keyed by its event id, so that
// repeats of one id are folded into a single delivery with a count ("duplications") and the distinct
// messages joined by "; ". A ticking task sends a lone event on its second tick, a folding entry after
// `maxTime` minutes. Events that carry an XML view skip the table and go out at once.
//
// Flush mode (a flush interval in seconds): events are gathered in a batch, folded by event id, and
// the batch is sent as one JSON array every interval.
//
// Each delivery dials the agent's pipe, writes one request and reads the answer; the answer moves the
// checkpoints of the records the delivery carries (config/checkpoints.h), and a 200 asks for a write
// of the status file. Nothing is retried or kept for later.
//
// An orderly stop sends what the delivery side holds: the events handed over but not taken from the
// queue yet, then every pending entry folded as the ticking task would send it when due, or in flush
// mode the batch. The stop has a deadline (StopDeadline): deliveries made during it fit into the time
// left, and what is not sent by then is not sent. An unexpected failure of one step (one event, one
// tick, one delivery) is logged and the task goes on with the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/event_log_server.h"
#include "config/config.h"
#include "processor/event_message.h"
#include "support/clock.h"
#include "support/context.h"

namespace quillon::agent {

// Delivery settings used when the configuration leaves them at 0.
inline constexpr std::int64_t kDefaultTimeCheckMs = 1000;
inline constexpr std::int64_t kDefaultMaxTimeMinutes = 5;
inline constexpr std::int64_t kDefaultMaxMessageLength = 10000;

// Dialling the agent: attempts, the time one attempt may wait for the pipe, the pause between them.
inline constexpr int kDialAttempts = 3;
inline constexpr std::chrono::seconds kDialTimeout{60};
inline constexpr std::chrono::seconds kDialPause{3};
// How long a delivery waits for the agent's answer unless the links say otherwise.
inline constexpr std::chrono::seconds kDefaultAnswerTimeout{60};

// How long an orderly stop may take to send what is held when the configuration's shutdownTimeout
// is empty or not a duration.
inline constexpr std::chrono::seconds kDefaultStopTime{20};
// The longest stop deadline: a longer shutdownTimeout counts as this much (a deadline far beyond it
// would overflow the clock).
inline constexpr std::chrono::hours kMaxStopTime{24};
// How long an orderly stop may take: the configuration's shutdownTimeout (0 when negative, at most
// kMaxStopTime), else kDefaultStopTime.
std::chrono::nanoseconds StopTimeOf(const config::QuillonConfig& config);
// Begins the server's stop, unless it has begun, with the stop time from now.
void BeginStop(const EventLogServer& server);

// Joins folded message texts.
inline constexpr std::string_view kMessageSeparator = "; ";
// The broker path of event deliveries.
inline constexpr std::string_view kEventBrokerPath = "/eventLog";

// Writes the delivery defaults into `config` where it holds 0.
void applyDeliveryDefaults(config::QuillonConfig& config);
// Caps "timeCheck", "flushInterval" and "maxTime" at their maximums (config/timing_bounds.h), with a
// WARN line for each value it changes.
void boundDeliveryTimings(config::QuillonConfig& config, logging::Log& log, std::string_view transaction_id);

// `texts` joined with "; ".
std::string joinMessages(const std::vector<std::string>& texts);

// One entry of the postponing table.
struct postponedEvent {
  processor::EventLogMessage
      eventLogMessage;                // the first event, replaced by every event whose message was appended
  SystemTime createdAt = kZeroTime;   // time of the entry's most recent event
  SystemTime updatedAt = kZeroTime;   // the same once a second event arrived; zero before
  std::vector<std::string> messages;  // distinct messages folded in, in arrival order
  std::int64_t msgLen = 0;            // total byte length of `messages`
  std::int64_t duplications = 0;      // events folded in after the first
  std::int64_t counter = 0;           // seconds held, advanced by the ticking task
};

// Whether the event's message equals one of the entry's messages exactly.
bool messageExist(const processor::EventLogMessage& event, const postponedEvent& entry);

// The postponing table with the server value whose settings and links it uses. All access to the
// table holds one lock; sends made by the ticking task happen outside it, the send of addEvent's
// fold-and-restart step inside it.
class eventPull {
 public:
  // `server` should have its defaults applied and its links resolved (startClient does both).
  explicit eventPull(EventLogServer server);

  // The ticking task: one pass every `timeCheck` milliseconds until `ctx` is cancelled (the delivery
  // task sends what is pending at the stop). The caller has added this task to the server's wait
  // group; it is marked done on the way out.
  void sendEvents(const ContextPtr& ctx);
  // Enters one event from the event queue.
  void addEvent(const ContextPtr& ctx, const processor::EventLogMessage& event);
  // Removes the entry of the event's id.
  void deleteEvent(const processor::EventLogMessage& event);

  // One pass of the ticking task: advances every entry's counter and sends what is due.
  void tick(const ContextPtr& ctx);
  // Takes every entry and sends each as the ticking task sends it when due: a folding entry with its
  // count and joined messages, a lone one as it came.
  void sendPending(const ContextPtr& ctx);

  // A copy of the table, for inspection.
  std::map<std::int64_t, postponedEvent> Entries() const;

 private:
  std::map<std::int64_t, postponedEvent> events;
  EventLogServer ls;
  mutable std::mutex mutex_;
};

// Folds `event` into the flush-mode batch: every event of the batch with the same id counts one more
// duplication and gets the new message appended unless its whole message equals it; an event of a
// new id is appended.
void addToEvents(std::vector<processor::EventLogMessage>& batch, const processor::EventLogMessage& event);

// The flush-mode batch: at most one event per event id, in the order the ids first came, each found
// by its id without a search through the batch.
class FlushBatch {
 public:
  // Folds `event` in as addToEvents does.
  void Add(processor::EventLogMessage event);
  bool Empty() const { return events_.empty(); }
  const std::vector<processor::EventLogMessage>& Events() const { return events_; }
  // The events, leaving the batch empty.
  std::vector<processor::EventLogMessage> Take();
  void Clear();

 private:
  std::vector<processor::EventLogMessage> events_;
  std::unordered_map<std::int64_t, std::size_t> position_;  // event id -> index in events_
};

// The flush period of flush mode, as something the delivery task can wait on together with the
// event queue: a ticker runs on a task of its own and wakes the waiting receive.
class FlushTicker {
 public:
  FlushTicker(Clock& clock, std::chrono::nanoseconds period);
  ~FlushTicker();
  FlushTicker(const FlushTicker&) = delete;
  FlushTicker& operator=(const FlushTicker&) = delete;

  // A context that is cancelled with `ctx` or at the next tick (at once when a tick is pending).
  ContextPtr Arm(const ContextPtr& ctx);
  // Whether a tick came since the last call; clears it.
  bool TakeTick();
  void Stop();

 private:
  Ticker ticker_;
  std::mutex mutex_;
  bool pending_ = false;
  ContextPtr armed_;
  std::thread thread_;
};

// Delivers flush-mode batches on a task of its own, one after another, so that the delivery task goes
// on draining the event queue while the agent takes a batch in. A batch waits for the one before it,
// so at most one is on its way while the next one gathers.
class BatchSender {
 public:
  BatchSender(EventLogServer server, ContextPtr ctx);
  // Waits for the batch on its way.
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Waits until the batch before is delivered, then starts delivering `events` as one array.
  void Send(std::vector<processor::EventLogMessage> events);
  // Waits until the batch on its way, if any, is delivered.
  void Wait();

 private:
  void Deliver();

  EventLogServer server_;
  ContextPtr ctx_;
  // The batch being delivered; touched by the delivery task only while no delivery runs.
  std::vector<processor::EventLogMessage> on_its_way_;
  std::thread thread_;
};

// One wait step of flush mode: a tick hands a non-empty batch to `sender` and empties it; the events
// waiting in the queue (at least one) are folded into the batch in order; a closed queue sends what is
// left and waits until it is delivered. Returns true when the delivery task should stop (queue closed
// or `ctx` cancelled; on cancellation the batch is kept for the stop to send).
bool listenEventWithFlush(EventLogServer& server, const ContextPtr& ctx, FlushTicker& ticker,
                          FlushBatch& batch, BatchSender& sender);

// One delivery made ready: the JSON body, the event-id keys and the tickets of the records it carries.
struct PreparedDelivery {
  std::string body;
  std::vector<std::string> event_ids;
  config::CheckpointTickets tickets;
};

// The first half of sendRequestToAgent: the body (one object when `single`, else an array) and the
// event-id keys of `events`; nothing when they cannot be encoded (logged "error while marshaling json").
std::optional<PreparedDelivery> prepareDelivery(const EventLogServer& server, const ContextPtr& ctx,
                                                const std::vector<processor::EventLogMessage>& events,
                                                bool single);
// The second half: dials the agent, logs and writes the request, reads the answer and completes the
// tickets: delivered on 200 (and a status write is asked for), refused on any other answer. Without
// an answer they stay outstanding, so the checkpoint stays before them for the rest of the run.
void deliverPrepared(const EventLogServer& server, const ContextPtr& ctx, const PreparedDelivery& delivery);

// The logger of the server value (the process logger when it has none).
logging::Log& serverLog(const EventLogServer& server);

}  // namespace quillon::agent
