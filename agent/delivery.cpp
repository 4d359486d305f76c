#include "agent/delivery.h"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <system_error>
#include <utility>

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

// Runs a task body; nothing thrown leaves the task.
template <typename Body>
void Guarded(logging::Log& log, const std::string& transaction_id, std::string_view task, Body&& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    log.Error(transaction_id, failure.what(), "%s ended by an unexpected failure", task);
  } catch (...) {
    log.Error(transaction_id, "unknown exception", "%s ended by an unexpected failure", task);
  }
}

}  // namespace

logging::Log& serverLog(const EventLogServer& server) {
  return server.Logger != nullptr ? *server.Logger : logging::Get();
}

void applyDeliveryDefaults(config::QuillonConfig& config) {
  if (config.timeCheck == 0) config.timeCheck = kDefaultTimeCheckMs;
  if (config.maxTime == 0) config.maxTime = kDefaultMaxTimeMinutes;
  if (config.maxMessageLength == 0) config.maxMessageLength = kDefaultMaxMessageLength;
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
  for (const auto& [id, entry] : pending) ls.sendRequestToAgent(ctx, {entry.eventLogMessage}, true);
}

std::map<std::int64_t, postponedEvent> eventPull::Entries() const {
  std::lock_guard lock(mutex_);
  return events;
}

void eventPull::sendEvents(const ContextPtr& ctx) {
  logging::Log& log = serverLog(ls);
  const std::string& transaction_id = ctx->TransactionId();
  Guarded(log, transaction_id, "send events", [&] {
    Ticker ticker(*ls.Links.clock, TickPeriod(*ls.Cfg));
    log.Debug(transaction_id, "Start send events");
    while (ticker.Wait(ctx)) tick(ctx);
    ticker.Stop();
    sendPending(ctx);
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
  Guarded(serverLog(server_), ctx_->TransactionId(), "batch delivery", [&] {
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
    if (ctx->Cancelled()) return true;
    if (!arrived.empty()) {
      for (EventLogMessage& event : arrived) batch.Add(std::move(event));
      return false;
    }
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
  Guarded(log, transaction_id, "start client", [&] {
    log.Debug(transaction_id, "Start client");
    if (!Cfg || EventCh == nullptr) {
      log.Error(transaction_id, "no configuration or event queue", "delivery cannot start");
      return;
    }
    applyDeliveryDefaults(*Cfg);

    EventLogServer self = *this;
    self.Links = Links.Resolved();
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

    if (Cfg->flushInterval != 0) {
      FlushTicker ticker(*self.Links.clock, std::chrono::seconds(Cfg->flushInterval));
      FlushBatch batch;
      BatchSender sender(self, ctx);
      while (!listenEventWithFlush(self, ctx, ticker, batch, sender)) {
      }
      ticker.Stop();
      return;
    }
    // The events waiting in the queue are taken together: one wake-up per run, not per event.
    std::vector<EventLogMessage> arrived;
    arrived.reserve(processor::kEventQueueCapacity);
    for (;;) {
      arrived.clear();
      if (EventCh->ReceiveAll(arrived, processor::kEventQueueCapacity, ctx) == 0) return;
      for (const EventLogMessage& event : arrived) {
        if (ctx->Cancelled()) return;
        pull->addEvent(ctx, event);
      }
    }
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

  auto conn = links.dialAgentPipe(server, ctx);
  if (!conn) return;  // dialling logged its failures
  transport::Conn& stream = **conn;
  stream.SetReadDeadline(std::chrono::steady_clock::now() + links.answerTimeout);

  log.Info(transaction_id, "send request with events: %s", delivery.body);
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
  if (auto prepared = prepareDelivery(*this, ctx, events, single)) deliverPrepared(*this, ctx, *prepared);
}

}  // namespace quillon::agent
