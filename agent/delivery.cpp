#include "agent/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "config/timing_bounds.h"
#include "support/duration.h"
#include "support/ids.h"

namespace quillon::agent {

namespace {

using processor::EventLogMessage;

// The ticker period of the ticking task. A negative setting cannot drive a ticker; the configuration
// reader refuses it, and a record built otherwise falls back to the default.
std::chrono::milliseconds TickPeriod(const config::QuillonConfig& config) {
  return std::chrono::milliseconds(config.timeCheck > 0 ? config.timeCheck : kDefaultTimeCheckMs);
}

// The entry as one outgoing event: its stored event with the count, the joined messages and the time
// of its most recent event.
EventLogMessage FoldedEvent(const postponedEvent& entry) {
  EventLogMessage event = entry.eventLogMessage;
  event.Duplications = entry.duplications;
  event.Message = joinMessages(entry.messages);
  event.CreatedAt = entry.updatedAt;
  return event;
}

postponedEvent NewEntry(const EventLogMessage& event) {
  postponedEvent entry;
  entry.eventLogMessage = event;
  entry.createdAt = event.CreatedAt;
  entry.messages.push_back(event.Message);
  entry.msgLen = static_cast<std::int64_t>(event.Message.size());
  return entry;
}

// Runs `body`; a failure it throws is logged with `what` (a format taking the task's name) and goes
// no further.
template <typename Body>
void Guarded(logging::Log& log, const std::string& transaction_id, std::string_view what, std::string_view task,
             Body&& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    log.Error(transaction_id, failure.what(), what, task);
  } catch (...) {
    log.Error(transaction_id, "unknown exception", what, task);
  }
}

// A task's setting up and winding down: a failure there ends the task.
constexpr std::string_view kTaskEnded = "%s ended by an unexpected failure";
// One step of a task (one event, one tick, one delivery): the task goes on with the next, and the
// events of the failed step are dropped as if the agent had refused them.
constexpr std::string_view kStepFailed = "unexpected failure in %s; the events in hand are dropped";

// The context deliveries are made under: it carries the run's transaction id but is never cancelled,
// so the deliveries of an orderly stop are made after the process context has ended. The stop's
// deadline bounds them instead.
ContextPtr SendingContext(const ContextPtr& ctx) {
  return Context::Background()->WithTransactionId(ctx->TransactionId());
}

// At the stop: waits for one more event that the reading tasks hand over before the queue's end and
// within the stop's deadline, and adds it to `out`. False when none will come.
bool AwaitStraggler(processor::EventQueue& queue, const StopDeadline& stop, std::vector<EventLogMessage>& out) {
  while (!stop.Passed() && !queue.Drained()) {
    if (auto event = queue.ReceiveFor(stop.Within(kDefaultStopTime))) {
      out.push_back(std::move(*event));
      return true;
    }
  }
  return false;
}

}  // namespace

std::chrono::nanoseconds StopTimeOf(const config::QuillonConfig& config) {
  auto configured = ParseDuration(config.shutdownTimeout);
  if (!configured) return kDefaultStopTime;
  return std::clamp(*configured, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(kMaxStopTime));
}

void BeginStop(const EventLogServer& server) {
  if (server.Stopping == nullptr) return;
  const std::chrono::nanoseconds stop_time =
      server.Cfg ? StopTimeOf(*server.Cfg) : std::chrono::nanoseconds(kDefaultStopTime);
  server.Stopping->Begin(std::chrono::steady_clock::now() + stop_time);
}

logging::Log& serverLog(const EventLogServer& server) {
  return server.Logger != nullptr ? *server.Logger : logging::Get();
}

void applyDeliveryDefaults(config::QuillonConfig& config) {
  if (config.timeCheck == 0) config.timeCheck = kDefaultTimeCheckMs;
  if (config.maxTime == 0) config.maxTime = kDefaultMaxTimeMinutes;
  if (config.maxMessageLength == 0) config.maxMessageLength = kDefaultMaxMessageLength;
}

void boundDeliveryTimings(config::QuillonConfig& config, logging::Log& log, std::string_view transaction_id) {
  config.timeCheck = config::BoundedCount("timeCheck", config.timeCheck, config::kMaxTimeCheck.count(), "ms",
                                          log, transaction_id);
  config.flushInterval = config::BoundedCount("flushInterval", config.flushInterval,
                                              config::kMaxFlushInterval.count(), "s", log, transaction_id);
  config.maxTime = config::BoundedCount("maxTime", config.maxTime, config::kMaxMaxTime.count(), "min", log,
                                        transaction_id);
}

std::string joinMessages(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, kMessageSeparator));
}

bool messageExist(const EventLogMessage& event, const postponedEvent& entry) {
  for (const std::string& message : entry.messages) {
    if (message == event.Message) return true;
  }
  return false;
}

// ---- Postponing mode ------------------------------------------------------------------------------

eventPull::eventPull(EventLogServer server) : ls(std::move(server)) {}

void eventPull::addEvent(const ContextPtr& ctx, const EventLogMessage& event) {
  if (!event.XMLView.empty()) {
    ls.sendRequestToAgent(ctx, {event}, true);
    return;
  }
  const config::QuillonConfig& settings = *ls.Cfg;
  const auto window = std::chrono::milliseconds(settings.timeCheck);

  // Held to the end, the send of the fold-and-restart step included.
  std::lock_guard lock(mutex_);
  auto found = events.find(event.EventID);
  if (found == events.end()) {
    events.emplace(event.EventID, NewEntry(event));
    return;
  }

  postponedEvent entry = found->second;
  entry.updatedAt = event.CreatedAt;
  const auto since_previous = event.CreatedAt - entry.createdAt;
  // An event stamped at the same time as the previous one, or earlier, is not a repeat in the window.
  const bool in_window = since_previous > SystemTime::duration::zero() && since_previous < window;
  entry.createdAt = entry.updatedAt;

  if (messageExist(event, entry) && (in_window || entry.duplications > 0)) {
    ++entry.duplications;
    entry.eventLogMessage.Tickets.Merge(event.Tickets);
    found->second = std::move(entry);
    return;
  }

  entry.msgLen += static_cast<std::int64_t>(event.Message.size());
  const std::int64_t separators = 2 * static_cast<std::int64_t>(entry.messages.size());
  if (entry.msgLen + separators < settings.maxMessageLength && (in_window || entry.duplications > 0)) {
    ++entry.duplications;
    entry.messages.push_back(event.Message);
    config::CheckpointTickets folded = std::move(entry.eventLogMessage.Tickets);
    entry.eventLogMessage = event;
    entry.eventLogMessage.Tickets.Merge(std::move(folded));
    found->second = std::move(entry);
    return;
  }

  // Fold and restart: what the entry gathered goes out under the new event's fields.
  EventLogMessage outgoing = event;
  outgoing.Duplications = entry.duplications;
  outgoing.Message = joinMessages(entry.messages);
  outgoing.CreatedAt = entry.updatedAt;
  outgoing.Tickets = std::move(entry.eventLogMessage.Tickets);  // the entry's records, not the new one
  ls.sendRequestToAgent(ctx, {outgoing}, true);
  found->second = NewEntry(event);
}

void eventPull::deleteEvent(const EventLogMessage& event) {
  std::lock_guard lock(mutex_);
  events.erase(event.EventID);
}

void eventPull::tick(const ContextPtr& ctx) {
  const config::QuillonConfig& settings = *ls.Cfg;
  const std::int64_t step = settings.timeCheck / 1000;
  const std::int64_t limit = settings.maxTime * 60;

  std::vector<EventLogMessage> due;
  {
    std::lock_guard lock(mutex_);
    for (auto it = events.begin(); it != events.end();) {
      postponedEvent& entry = it->second;
      if (entry.duplications == 0 && entry.counter == step) {
        due.push_back(std::move(entry.eventLogMessage));
        it = events.erase(it);
        continue;
      }
      const std::int64_t before = entry.counter;
      entry.counter = before + step;
      if (entry.duplications > 0 && before == limit) {
        due.push_back(FoldedEvent(entry));
        it = events.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (const EventLogMessage& event : due) ls.sendRequestToAgent(ctx, {event}, true);
}

void eventPull::sendPending(const ContextPtr& ctx) {
  std::map<std::int64_t, postponedEvent> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(events);
  }
  for (const auto& [id, entry] : pending) {
    ls.sendRequestToAgent(ctx, {entry.duplications > 0 ? FoldedEvent(entry) : entry.eventLogMessage}, true);
  }
}

std::map<std::int64_t, postponedEvent> eventPull::Entries() const {
  std::lock_guard lock(mutex_);
  return events;
}

void eventPull::sendEvents(const ContextPtr& ctx) {
  logging::Log& log = serverLog(ls);
  const std::string& transaction_id = ctx->TransactionId();
  Guarded(log, transaction_id, kTaskEnded, "send events", [&] {
    Ticker ticker(*ls.Links.clock, TickPeriod(*ls.Cfg));
    log.Debug(transaction_id, "Start send events");
    const ContextPtr sending = SendingContext(ctx);
    while (ticker.Wait(ctx)) Guarded(log, transaction_id, kStepFailed, "send events", [&] { tick(sending); });
    ticker.Stop();
    if (ls.Links.statusWrites) ls.Links.statusWrites->Flush();
  });
  log.Debug(transaction_id, "Finish send events");
  if (ls.GlobalWait != nullptr) ls.GlobalWait->Done();
}

// ---- Flush mode -----------------------------------------------------------------------------------

namespace {

// One more repeat of `held`'s event id: counted, and its message appended unless the whole current
// message equals it.
void FoldRepeat(EventLogMessage& held, const EventLogMessage& event) {
  ++held.Duplications;
  held.Tickets.Merge(event.Tickets);
  if (held.Message != event.Message) {
    held.Message += kMessageSeparator;
    held.Message += event.Message;
  }
}

}  // namespace

void addToEvents(std::vector<EventLogMessage>& batch, const EventLogMessage& event) {
  bool known = false;
  for (EventLogMessage& held : batch) {
    if (held.EventID != event.EventID) continue;
    known = true;
    FoldRepeat(held, event);
  }
  if (!known) batch.push_back(event);
}

void FlushBatch::Add(EventLogMessage event) {
  const auto [found, added] = position_.try_emplace(event.EventID, events_.size());
  if (added) {
    events_.push_back(std::move(event));
  } else {
    FoldRepeat(events_[found->second], event);
  }
}

std::vector<EventLogMessage> FlushBatch::Take() {
  std::vector<EventLogMessage> events = std::move(events_);
  Clear();
  return events;
}

void FlushBatch::Clear() {
  events_.clear();
  position_.clear();
}

FlushTicker::FlushTicker(Clock& clock, std::chrono::nanoseconds period) : ticker_(clock, period) {
  thread_ = std::thread([this] {
    try {
      while (ticker_.Wait(nullptr)) {
        std::lock_guard lock(mutex_);
        pending_ = true;
        if (armed_) armed_->Cancel();
      }
    } catch (...) {
      // Only an allocation can fail here; the batch then goes out when the queue closes.
    }
  });
}

FlushTicker::~FlushTicker() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

ContextPtr FlushTicker::Arm(const ContextPtr& ctx) {
  std::lock_guard lock(mutex_);
  if (!armed_ || armed_->Cancelled()) armed_ = ctx->WithCancel();
  if (pending_) armed_->Cancel();
  return armed_;
}

bool FlushTicker::TakeTick() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void FlushTicker::Stop() {
  ticker_.Stop();
}

BatchSender::BatchSender(EventLogServer server, ContextPtr ctx)
    : server_(std::move(server)), ctx_(std::move(ctx)) {}

BatchSender::~BatchSender() {
  Wait();
}

void BatchSender::Send(std::vector<EventLogMessage> events) {
  Wait();
  on_its_way_ = std::move(events);
  try {
    thread_ = std::thread([this] { Deliver(); });
  } catch (const std::system_error&) {
    // No task to be had: the delivery task makes the delivery itself.
    Deliver();
  }
}

void BatchSender::Deliver() {
  Guarded(serverLog(server_), ctx_->TransactionId(), kStepFailed, "batch delivery", [&] {
    std::optional<PreparedDelivery> prepared = prepareDelivery(server_, ctx_, on_its_way_, false);
    // Once in its body the batch is not needed any more; a large one should not be held twice while
    // the delivery is logged, written and answered.
    std::vector<EventLogMessage>().swap(on_its_way_);
    if (prepared) deliverPrepared(server_, ctx_, *prepared);
  });
}

void BatchSender::Wait() {
  if (thread_.joinable()) thread_.join();
  on_its_way_.clear();
}

bool listenEventWithFlush(EventLogServer& server, const ContextPtr& ctx, FlushTicker& ticker,
                          FlushBatch& batch, BatchSender& sender) {
  if (!ticker.TakeTick()) {
    std::vector<EventLogMessage> arrived;
    arrived.reserve(processor::kEventQueueCapacity);
    server.EventCh->ReceiveAll(arrived, processor::kEventQueueCapacity, ticker.Arm(ctx));
    for (EventLogMessage& event : arrived) batch.Add(std::move(event));
    if (ctx->Cancelled()) return true;
    if (!arrived.empty()) return false;
    if (server.EventCh->Drained()) {
      if (!batch.Empty()) sender.Send(batch.Take());
      sender.Wait();
      return true;
    }
    // Woken by the flush tick.
    if (!ticker.TakeTick()) return false;
  }
  if (!batch.Empty()) sender.Send(batch.Take());
  return false;
}

// ---- The delivery task and one delivery -----------------------------------------------------------

void EventLogServer::startClient(const ContextPtr& ctx) {
  if (GlobalWait != nullptr) GlobalWait->Add(1);
  logging::Log& log = serverLog(*this);
  const std::string& transaction_id = ctx->TransactionId();
  Guarded(log, transaction_id, kTaskEnded, "start client", [&] {
    log.Debug(transaction_id, "Start client");
    if (!Cfg || EventCh == nullptr) {
      log.Error(transaction_id, "no configuration or event queue", "delivery cannot start");
      return;
    }
    applyDeliveryDefaults(*Cfg);
    boundDeliveryTimings(*Cfg, log, transaction_id);

    EventLogServer self = *this;
    self.Links = Links.Resolved();
    if (self.Stopping == nullptr) self.Stopping = std::make_shared<StopDeadline>();
    // The stop begins the moment the context ends (unless the shutdown command began it already), so
    // that deliveries on their way then, of this task or the ticking task, are bound to it at once.
    CancelSubscription begin_stop(ctx, [&self] { BeginStop(self); });
    const ContextPtr sending = SendingContext(ctx);
    // What the last accepted deliveries asked for is written before the task ends.
    struct FlushStatus {
      StatusWrites& writes;
      ~FlushStatus() { writes.Flush(); }
    } flush_status{*self.Links.statusWrites};
    auto pull = std::make_shared<eventPull>(self);
    if (GlobalWait != nullptr) GlobalWait->Add(1);
    try {
      std::thread([pull, ctx] { pull->sendEvents(ctx); }).detach();
    } catch (...) {
      if (GlobalWait != nullptr) GlobalWait->Done();
      throw;
    }
    // The events waiting in the queue are taken together: one wake-up per run, not per event.
    std::vector<EventLogMessage> arrived;
    arrived.reserve(processor::kEventQueueCapacity);

    if (Cfg->flushInterval != 0) {
      FlushTicker ticker(*self.Links.clock, std::chrono::seconds(Cfg->flushInterval));
      FlushBatch batch;
      BatchSender sender(self, sending);
      for (bool stop = false; !stop;) {
        Guarded(log, transaction_id, kStepFailed, "start client",
                [&] { stop = listenEventWithFlush(self, ctx, ticker, batch, sender); });
      }
      ticker.Stop();
      if (!ctx->Cancelled()) return;  // the queue's end: everything went out
      BeginStop(self);  // as in postponing mode below

      // The stop: the batch goes out with what was handed over and not taken yet, and after it what
      // the reading tasks still hand over before the queue's end.
      do {
        Guarded(log, transaction_id, kStepFailed, "start client", [&] {
          // After a straggler; the context is cancelled, so this takes what is there without waiting.
          EventCh->ReceiveAll(arrived, processor::kEventQueueCapacity, ctx);
          for (EventLogMessage& event : arrived) batch.Add(std::move(event));
          if (!batch.Empty()) sender.Send(batch.Take());
        });
        arrived.clear();
      } while (AwaitStraggler(*EventCh, *self.Stopping, arrived));
      sender.Wait();
      return;
    }

    const auto add = [&](const EventLogMessage& event) {
      Guarded(log, transaction_id, kStepFailed, "start client", [&] { pull->addEvent(sending, event); });
    };
    for (;;) {
      arrived.clear();
      if (EventCh->ReceiveAll(arrived, processor::kEventQueueCapacity, ctx) == 0) break;
      // Taken from the queue, they are held here: entered even when the stop came meanwhile, so the
      // stop sends them.
      for (const EventLogMessage& event : arrived) add(event);
    }
    // A queue that ended before the stop leaves the table to the ticking task until the stop.
    ctx->Wait();
    // Begun here too, not only by the cancellation's callback: this task can see the cancellation
    // and end before the callback's turn comes, and its subscription then goes with it, leaving a
    // delivery on its way (the ticking task's) bound to a stop that never begins.
    BeginStop(self);

    // The stop: what was handed over and not taken yet joins the table, and the whole table goes out
    // folded; then what the reading tasks still hand over before the queue's end.
    arrived.clear();
    do {
      EventCh->ReceiveAll(arrived, processor::kEventQueueCapacity, ctx);  // as in flush mode above
      for (const EventLogMessage& event : arrived) add(event);
      arrived.clear();
      Guarded(log, transaction_id, kStepFailed, "start client", [&] { pull->sendPending(sending); });
    } while (AwaitStraggler(*EventCh, *self.Stopping, arrived));
  });
  log.Debug(transaction_id, "Finish start client");
  if (GlobalWait != nullptr) GlobalWait->Done();
}

std::vector<std::string> extractEventHeaders(const std::vector<EventLogMessage>& events) {
  std::set<std::string> keys;
  // A batch's events mostly share a few sources: each digest is made once.
  std::map<std::string_view, std::string> source_digests;
  for (const EventLogMessage& event : events) {
    const std::int64_t id = event.EventID;
    const std::int64_t facility = event.Facility;
    const std::int64_t severity = event.Severity;
    keys.insert(fmt::format("eventlog_event{}", id));
    keys.insert(fmt::format("eventlog_event{}_fac{}", id, facility));
    keys.insert(fmt::format("eventlog_event{}_sev{}", id, severity));
    keys.insert(fmt::format("eventlog_event{}_sev{}_fac{}", id, severity, facility));
    auto digest = source_digests.find(event.Source);
    if (digest == source_digests.end())
      digest = source_digests.emplace(event.Source, GetChecksum(event.Source)).first;
    keys.insert(fmt::format("eventlog_event{}_sev{}_fac{}_source{}", id, severity, facility, digest->second));
  }
  return {keys.begin(), keys.end()};
}

namespace {

// Whether the stop's deadline has passed, so that `delivery` is not sent any more (which is logged).
bool StopTimeIsUp(const EventLogServer& server, logging::Log& log, const std::string& transaction_id,
                  const PreparedDelivery& delivery) {
  if (server.Stopping == nullptr || !server.Stopping->Passed()) return false;
  log.Warn(transaction_id, "the stop's time is up: %d bytes of events not sent", delivery.body.size());
  return true;
}

StopDeadline::Binding BindToStop(const EventLogServer& server, transport::Conn& stream,
                                 StopDeadline::TimePoint answer_deadline) {
  if (server.Stopping == nullptr) return {};
  return server.Stopping->Bind(stream, answer_deadline);
}

}  // namespace

std::optional<PreparedDelivery> prepareDelivery(const EventLogServer& server, const ContextPtr& ctx,
                                                const std::vector<EventLogMessage>& events, bool single) {
  logging::Log& log = serverLog(server);
  const std::string& transaction_id = ctx->TransactionId();
  PreparedDelivery prepared;
  try {
    if (single && events.size() != 1) {
      log.Error(transaction_id, fmt::format("one event expected, got {}", events.size()),
                "error while marshaling json");
      return std::nullopt;
    }
    prepared.body =
        single ? processor::EventLogMessageJSON(events.front()) : processor::EventLogMessagesJSON(events);
  } catch (const std::exception& failure) {
    log.Error(transaction_id, failure.what(), "error while marshaling json");
    return std::nullopt;
  }
  prepared.event_ids = extractEventHeaders(events);
  for (const EventLogMessage& event : events) prepared.tickets.Merge(event.Tickets);
  return prepared;
}

void deliverPrepared(const EventLogServer& server, const ContextPtr& ctx, const PreparedDelivery& delivery) {
  logging::Log& log = serverLog(server);
  const std::string& transaction_id = ctx->TransactionId();
  const AgentLinks links = server.Links.Resolved();
  if (StopTimeIsUp(server, log, transaction_id, delivery)) return;

  auto conn = links.dialAgentPipe(server, ctx);
  if (!conn) return;  // dialling logged its failures
  transport::Conn& stream = **conn;
  const auto answer_deadline = std::chrono::steady_clock::now() + links.answerTimeout;
  stream.SetReadDeadline(answer_deadline);
  const StopDeadline::Binding within_stop = BindToStop(server, stream, answer_deadline);

  log.Info(transaction_id, "send request with events: %s", logging::ClippedForLog(delivery.body));
  const std::string path = server.Cfg ? server.Cfg->agentPath.data : std::string();
  auto response = links.requestAgent(path, delivery.body, delivery.event_ids, stream, kEventBrokerPath);
  if (!response) {
    log.Error(transaction_id, response.error(), "failed to get server response");
  } else {
    log.Info(transaction_id, "agent Core response: %d", response->Status);
    if (response->Status == protocol::kStatusOK) {
      delivery.tickets.CompleteDelivered();
      links.statusWrites->Request(log, transaction_id);
    } else {
      // Refused: not sent again, so not held against the checkpoint either.
      delivery.tickets.CompleteRefused();
    }
  }
  if (auto closed = stream.Close(); !closed) {
    log.Error(transaction_id, closed.error(), "Error while closing pipes");
  }
}

void EventLogServer::sendRequestToAgent(const ContextPtr& ctx, const std::vector<EventLogMessage>& events,
                                        bool single) {
  // The body is made before dialling, so a list that cannot be encoded costs the agent no connection.
  Guarded(serverLog(*this), ctx->TransactionId(), kStepFailed, "delivery", [&] {
    if (auto prepared = prepareDelivery(*this, ctx, events, single)) deliverPrepared(*this, ctx, *prepared);
  });
}

}  // namespace quillon::agent
