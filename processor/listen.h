// The body of a reading task once its reader is open: read batches, record how far each channel has
// been read, keep the records that pass the rule, complete missing messages, convert and hand over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/checkpoints.h"
#include "config/config.h"
#include "config/regexp.h"
#include "config/status_file.h"
#include "eventlog/event.h"
#include "eventlog/factory.h"
#include "log/logger.h"
#include "processor/event_message.h"
#include "processor/reader_recovery.h"
#include "support/channel.h"
#include "support/context.h"

namespace quillon::processor {

// Reading tasks to the delivery side; capacity 100, made by the run sequence.
using EventQueue = Channel<EventLogMessage>;
inline constexpr std::size_t kEventQueueCapacity = 100;

// A reader with the rule it was made for. The reader is shared by the reading task and the closing
// watcher of its generation.
struct LogSubscription {
  std::shared_ptr<eventlog::EventLog> log;
  config::Rule rule;
  // Where the reader's records are accounted for the channel's checkpoint; none for a dry run.
  std::shared_ptr<config::CheckpointLane> lane;
  // The same reader as `log` when it can be replaced after a failure (the processor's readers); none
  // makes a failure end the reading task.
  std::shared_ptr<RenewableReader> renewable;
  // Where the reading task stands; none for a dry run.
  std::shared_ptr<ReaderHealth> health;
};

// Looks up the message text of a record by its channel and record number with the publisher's message
// table. An error (or an empty text) leaves the record to be completed from its event data.
using MessageLookup = std::function<Result<std::string>(const std::string& channel, std::uint64_t record_id,
                                                        logging::Log& log)>;

// What a reading task shares with the rest of the process.
struct ListenEnvironment {
  // Where the channel's name as the reader reports it goes; the process's checkpoints when null.
  config::CheckpointTracker* checkpoints = nullptr;
  // The publisher lookup for records without a message; none when empty.
  MessageLookup lookup;
};

// Reads until `ctx` ends or a read fails (logged at ERROR "event read error"), and returns the read's
// error, or success when `ctx` ended. Every record read is
// accounted in the subscription's lane: one not kept is handled at once, a kept one carries its
// ticket to the delivery side. Kept records go on `queue` in reading order, the kept records of one
// batch together (those kept before a record whose message is looked up go over before the lookup).
// A hand-over waiting for room in a full queue gives up when `ctx` ends; the records it did not hand
// over count as not read.
Status listen(const ContextPtr& ctx, EventQueue& queue, LogSubscription& subscription, logging::Log& log,
              bool api_present, const ListenEnvironment& environment = {});

// Whether the record is kept: the per-event rule checks when the API is absent, then every filter of
// the rule in order (the first failing one drops the record).
bool filtersPass(const LogSubscription& subscription, const eventlog::Record& record, bool api_present);

// Whether searching `text` with `pattern` (unanchored) finds a match exactly when `expected`.
bool regexCheck(const config::Regexp& pattern, std::string_view text, bool expected);

// The per-event checks of a rule; always true when the API is present, whose query selected already.
bool isEventlogValid(const LogSubscription& subscription, const eventlog::Record& record, bool api_present);
// The record's level text maps (0 when unknown) to one of the rule's severities.
bool isSeverityValid(const LogSubscription& subscription, const eventlog::Record& record);
// The record's event id in decimal equals one of the rule's event id texts exactly.
bool isEventlogIDValid(const LogSubscription& subscription, const eventlog::Record& record);

// Fills an empty message: from `lookup` when the record names its channel and record number, then from
// the values of its event data joined by single blanks, or, when its event data has no value that is
// not empty, from the values of its user data the same way. Logs each step at DEBUG with a label in
// place of the transaction id (the lines carry the record's content).
void completeMessage(eventlog::Record& record, logging::Log& log, const MessageLookup& lookup);

}  // namespace quillon::processor
