#include "processor/listen.h"

#include <fmt/format.h>

#include <charconv>
#include <span>
#include <vector>

#include "config/code_tables.h"

namespace quillon::processor {
namespace {

// The text a filter tests, by its field name (exact and case-sensitive).
std::string_view FilteredText(const std::string& field, const eventlog::Record& record) {
  if (field == "source") return record.Provider.Name;
  if (field == "facility") return record.Channel;
  if (field == "description") return record.Message;
  return {};
}

bool DebugEnabled(const logging::Log& log) {
  return log.LogLevel().order >= logging::kDebug.order;
}

}  // namespace

bool regexCheck(const config::Regexp& pattern, std::string_view text, bool expected) {
  return pattern.Matches(text) == expected;
}

bool isSeverityValid(const LogSubscription& subscription, const eventlog::Record& record) {
  const auto& severities = config::severityByName();
  const auto found = severities.find(std::string_view(record.Level));
  const std::int64_t severity = found != severities.end() ? found->second : 0;
  for (std::int64_t wanted : subscription.rule.eventDetails.severity) {
    if (wanted == severity) return true;
  }
  return false;
}

bool isEventlogIDValid(const LogSubscription& subscription, const eventlog::Record& record) {
  char digits[16];
  auto written = std::to_chars(digits, digits + sizeof digits, record.EventIdentifier.ID);
  const std::string_view id(digits, static_cast<std::size_t>(written.ptr - digits));
  for (const std::string& wanted : subscription.rule.eventDetails.eventIDs) {
    if (wanted == id) return true;
  }
  return false;
}

bool isEventlogValid(const LogSubscription& subscription, const eventlog::Record& record, bool api_present) {
  if (api_present) return true;
  const std::string& source = subscription.rule.eventDetails.source;
  if (!source.empty() && source != record.Provider.Name) return false;
  return isSeverityValid(subscription, record) && isEventlogIDValid(subscription, record);
}

bool filtersPass(const LogSubscription& subscription, const eventlog::Record& record, bool api_present) {
  if (!isEventlogValid(subscription, record, api_present)) return false;
  for (const config::Filter& filter : subscription.rule.filters) {
    const std::string_view text = FilteredText(filter.field, record);
    if (filter.positiveMatch && !regexCheck(*filter.positiveMatch, text, true)) return false;
    if (filter.negativeMatch && !regexCheck(*filter.negativeMatch, text, false)) return false;
  }
  return true;
}

namespace {

// The values of `pairs` joined by single blanks, in order.
std::string JoinValues(const eventlog::PairList& pairs) {
  std::string joined;
  for (const eventlog::KeyValueView pair : pairs) {
    if (!joined.empty()) joined.push_back(' ');
    joined += pair.Value;
  }
  return joined;
}

}  // namespace

void completeMessage(eventlog::Record& record, logging::Log& log, const MessageLookup& lookup) {
  // The record's fields carry what the event says (user names, command lines): they are for a
  // developer's eyes at DEBUG only, and formatting them is not paid for otherwise.
  const bool debug = DebugEnabled(log);
  const auto report = [&](std::string_view label) {
    if (debug) log.Debug(label, "EventRecord %+v", eventlog::FormatFields(record));
  };
  report("Event without message : ");
  if (record.Channel.empty() || record.RecordID == 0) {
    report("Event without channel name or record id : ");
    return;
  }
  if (lookup) {
    // A failed lookup logs its own line; its error leaves the message empty.
    auto found = lookup(record.Channel, record.RecordID, log);
    if (found) record.Message = *std::move(found);
  }
  report("Event data with message : ");
  if (!record.Message.empty()) return;

  report("Still Event without message : ");
  std::string message = JoinValues(record.EventData.Pairs);
  // Events that keep their values in UserData (many system components do) say nothing in EventData.
  if (message.empty()) message = JoinValues(record.UserData.Pairs);
  record.Message = std::move(message);
  report("Final created message : ");
}

Status listen(const ContextPtr& ctx, EventQueue& queue, LogSubscription& subscription, logging::Log& log,
              bool api_present, const ListenEnvironment& environment) {
  config::CheckpointTracker& checkpoints =
      environment.checkpoints != nullptr ? *environment.checkpoints : config::ProcessCheckpoints();
  config::CheckpointLane* const lane = subscription.lane.get();
  bool named = lane == nullptr;
  // The kept records of a batch go over in runs rather than one by one: the delivery side is woken
  // once per run instead of once per event.
  std::vector<EventLogMessage> kept;
  const auto hand_over = [&] {
    if (kept.empty()) return true;
    std::size_t sent = 0;
    const bool all = queue.SendAll(std::span(kept), ctx, &sent) == SendResult::kSent;
    // What stayed behind is read again by the reader that takes over the channel.
    for (std::size_t i = sent; i < kept.size(); ++i) kept[i].Tickets.Abandon();
    kept.clear();
    return all;
  };
  while (!ctx->Cancelled()) {
    auto batch = subscription.log->Read();
    if (!batch) {
      log.Error(ctx->TransactionId(), batch.error(), "event read error");
      return Fail(std::move(batch.error()));
    }
    if (batch->empty()) continue;
    const bool debug = DebugEnabled(log);
    kept.reserve(batch->size());
    for (eventlog::Record& record : *batch) {
      if (!named) {
        checkpoints.NameChannel(subscription.lane, record.Channel);
        named = true;
      }
      if (!filtersPass(subscription, record, api_present)) {
        if (lane != nullptr) lane->Pass(record.RecordID);
        continue;
      }
      if (debug)
        log.Debug("Initial event captured data : ", "EventRecord %+v", eventlog::FormatFields(record));
      if (record.Message.empty()) {
        // Completion may ask the publisher and take a while: what was kept before goes over first.
        if (!hand_over()) return Ok();
        completeMessage(record, log, environment.lookup);
      }
      const std::uint64_t record_id = record.RecordID;
      EventLogMessage message = genericRecord(std::move(record));
      message.OriginID = subscription.rule.originID;
      if (lane != nullptr) message.Tickets = config::CheckpointTickets(lane->Take(record_id));
      kept.push_back(std::move(message));
    }
    if (!hand_over()) return Ok();
  }
  return Ok();
}

}  // namespace quillon::processor
