// The event processor: turns the rules of the current configuration into running readers.
//
// For every rule whose collector is "winlog" (in any case) it builds a reader configuration, asks the
// reader factory for a reader and runs one reading task per reader: a random start-up pause, the open,
// then `listen`. The processor runs in generations. A reload signal cancels the current generation,
// waits for all its tasks and builds the next one from the configuration as it then stands; the end
// of the process context cancels the last generation, waits for its tasks and closes the event queue,
// exactly once, so the delivery side learns that no more events come.
//
// The status file is read once, when the processor starts: its record ids seed the checkpoints. A
// reader starts after its channel's resume point: where this process stopped reading the channel in
// an earlier generation, else the status file's record id (channel names compared without regard to
// letter case); only a channel without either is read from its look-back window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/current_config.h"
#include "config/status_file.h"
#include "eventlog/config_tree.h"
#include "eventlog/factory.h"
#include "log/logger.h"
#include "processor/listen.h"
#include "support/channel.h"
#include "support/clock.h"
#include "support/context.h"
#include "support/wait_group.h"

namespace quillon::processor {

// The reload channel's element: a bare signal. Capacity 1, written by the reload and rule commands.
struct ReloadSignal {};
using ReloadChannel = Channel<ReloadSignal>;
inline constexpr std::size_t kReloadChannelCapacity = 1;

// Draws an integer uniformly from 0 to `span` inclusive (`span` >= 0).
using RandomDraw = std::function<std::int64_t(std::int64_t span)>;
// The process's pseudo-random generator, seeded once; safe from any thread.
RandomDraw ProcessRandom();

using ReaderFactory = std::function<Result<std::unique_ptr<eventlog::EventLog>>(const eventlog::ConfigTree&)>;

// What the processor takes from the process. Members left empty get the real ones.
struct ProcessorEnvironment {
  // Start-up pauses and the look-back; the system clock when null.
  Clock* clock = nullptr;
  // The pause draw; the process's generator when empty.
  RandomDraw random;
  // The presence check of the Windows Event Log API; the platform's when empty.
  std::function<bool()> api_present;
  // The reader factory; the process-wide registry when empty.
  ReaderFactory factory;
  // The configuration each generation is built from, asked again for every generation. Required by
  // InitEventProcessor; a null configuration counts as one without rules.
  std::function<config::ConfigPtr()> current_config;
  // Reads the status file; the process's when empty.
  std::function<config::EvtStatusRead()> read_status;
  // The channels' checkpoints and resume points; the process's when null.
  config::CheckpointTracker* checkpoints = nullptr;
  // The publisher lookup for records without a message; getEventMessageUsingAPI when empty.
  MessageLookup lookup;

  // A copy with every empty member filled in.
  ProcessorEnvironment Resolved() const;
};

// One generation: the subscriptions of the rules that got a reader, and what their tasks share.
class EventProcessor {
 public:
  std::vector<LogSubscription> LogSubscriptions;  // in rule order
  EventQueue* eventCh = nullptr;
  WaitGroup* wg = nullptr;  // the generation wait group, shared by all generations of one loop
  WaitGroup startup;        // tasks of this generation that have not finished their start-up
  logging::Log* logger = nullptr;
  bool IsWinAPIAvaliable = false;
  config::ConfigPtr config;
  ProcessorEnvironment environment;

  // Starts the generation's reading tasks and its closing watcher under `ctx` (the generation's own
  // context) and returns once every task has passed its open and the watcher runs. Without
  // subscriptions it logs "no logs to listen to" and starts nothing.
  void Run(const ContextPtr& ctx);
};

// Starts the processor loop (registered in `process_wait_group` until it has closed `events`) and
// returns once its first generation has started. `ctx` is the process context, carrying the
// transaction id.
void InitEventProcessor(const ContextPtr& ctx, WaitGroup& process_wait_group, logging::Log& log,
                        ReloadChannel& reload, EventQueue& events, ProcessorEnvironment environment);

// Builds a generation from `config` (see the top of this file); a rule the factory refuses is logged
// ("can not connect to eventlog API") and skipped. Each reader is a RenewableReader over the
// factory's, with a ReaderHealth of its own.
std::unique_ptr<EventProcessor> NewEventProcessor(const ContextPtr& ctx, WaitGroup& generation_wait_group,
                                                  config::ConfigPtr config, logging::Log& log,
                                                  EventQueue& events, const config::EvtStatus& snapshot,
                                                  const ProcessorEnvironment& environment);

// The reader configuration of a rule: name, record_id and ignore_older always; provider, event_id,
// level and include_xml only when the API is present. With a resume point the reader reads every
// record after it (record_id, and no look-back); without one record_id is 0 and ignore_older the
// rule's fetch time or calculateFetchTime, measured by the reader when it subscribes.
Result<eventlog::ConfigTree> newConfig(const ContextPtr& ctx, logging::Log& log, const config::Rule& rule,
                                       const config::QuillonConfig& config, bool api_present,
                                       const config::EvtStatus& snapshot, const Clock& clock,
                                       std::optional<std::uint64_t> resume_after);

// What tells a rule's reader from another's on the same channel across generations: the rule's
// identity and everything that selects its records.
std::string RuleKey(const config::Rule& rule);

// How far back a reader looks when its rule names no fetch time: "globalFetchTime" (15 minutes when it
// does not parse), but no further back than the last successful delivery when one is known.
std::chrono::nanoseconds calculateFetchTime(const ContextPtr& ctx, logging::Log& log,
                                            const config::QuillonConfig& config,
                                            const config::EvtStatus& snapshot, const Clock& clock);

// `min` plus a draw from 0 to `max` - `min`.
std::int64_t randRange(std::int64_t min, std::int64_t max, const RandomDraw& random);

// The channel name of a rule: its channel lower-cased and then title-cased, or the facility's name
// when the channel is empty (empty for an unknown facility).
std::string ChannelNameOf(const config::Rule& rule);
// Lower-cases, then upper-cases the first letter of every word; a word starts at the beginning, after
// any ASCII character other than a letter, digit or underscore, and after white space.
std::string TitleCase(std::string_view text);

// One reading task: pause, open, listen. A failed open or read is logged at ERROR once; the task then
// pauses (1 s, doubling up to 60 s) and, with a new reader resuming after the last record its lane
// took, tries again until it reads (logged at INFO) or `ctx` ends. Marks `wg` done when it ends and
// `startup` done once it has passed its first open (or ended before). A pause ended by cancellation
// ends the task.
void subscribe(ContextPtr ctx, LogSubscription& subscription, EventQueue& events, WaitGroup& wg,
               WaitGroup& startup, logging::Log& log, bool api_present, const config::QuillonConfig& config,
               const ProcessorEnvironment& environment);

// Closes the reader of a task that ended on its own (the closing watcher closes the others).
void unsubscribe(const ContextPtr& ctx, LogSubscription& subscription, logging::Log& log);

// The start-up pause bounds from the configuration's texts, with their defaults (2 and 5 seconds) and
// their ERROR lines; a minimum above the maximum is swapped (WARN).
struct PauseBounds {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
PauseBounds StartupPauseBounds(const ContextPtr& ctx, logging::Log& log, const config::QuillonConfig& config);

}  // namespace quillon::processor
