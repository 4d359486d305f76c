/*
 * Runs the event log readers on detached threads that are counted in wait groups instead of being
 * joined. InitEventProcessor prepares the checkpoints and starts the loop thread. RunGenerations
 * then builds one EventProcessor after another, and Run gives each of its subscriptions a thread
 * in subscribe, plus one watcher that closes the readers on cancellation. The tasks borrow the
 * processor, its subscriptions and the event queue by reference, so a generation must be cancelled
 * and waited for before it is destroyed or the queue is closed. Resume points pass from one
 * generation to the next through checkpoint lanes, registered before a reader is built and retired
 * when its task ends.
 */
#include "processor/event_processor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "config/code_tables.h"
#include "config/timing_bounds.h"
#include "platform/wevt_api.h"
#include "processor/message_lookup.h"
#include "support/duration.h"

namespace quillon::processor {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultFetchTime = std::chrono::minutes(15);
constexpr std::int64_t kDefaultMinPause = 2;
constexpr std::int64_t kDefaultMaxPause = 5;

// A decimal integer with an optional sign and nothing else around it.
Result<std::int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value);
  // A partial match counts as a syntax error: "12s" stops at the "s", short of the end. An
  // overflowing number made only of digits is consumed to its end, so it passes this test and gets
  // the range message below.
  if (digits.empty() || digits.front() == '+' || stop != end || error == std::errc::invalid_argument) {
    return Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (error == std::errc::result_out_of_range) {
    return Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  return value;
}

bool IsSeparator(unsigned char c) {
  // Bytes from 0x80 up are parts of multi-byte characters. Treating them as word characters keeps
  // a letter that follows an accented one in lower case.
  if (c >= 0x80) return false;
  return !(std::isalnum(c) || c == '_');
}

// The length of a non-ASCII white space character at the start of `text` (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), 0 otherwise.
std::size_t UnicodeSpaceLength(std::string_view text) {
  // Reading past the end yields 0, which matches none of the bytes tested below, so a sequence cut
  // off at the end of the text is no white space.
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  if (at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (at(0) == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (at(0) == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast matters because std::tolower is undefined for negative values, which bytes above 0x7F
  // become where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Runs once, at the end of the scope or earlier by hand.
class Once {
 public:
  explicit Once(std::function<void()> action) : action_(std::move(action)) {}
  ~Once() { Run(); }
  void Run() {
    // The action is emptied before it is called, so a later Run or the destructor finds nothing
    // left to do.
    if (action_) std::exchange(action_, nullptr)();
  }
  // A copy would hold the action too and run it a second time.
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

 private:
  std::function<void()> action_;
};

// Everything the processor loop task owns.
struct LoopState {
  ContextPtr ctx;
  // The raw pointers here are borrowed from the caller of InitEventProcessor and must stay valid
  // until the loop marks the process wait group done.
  WaitGroup* process_wait_group;
  logging::Log* log;
  ReloadChannel* reload;
  EventQueue* events;
  ProcessorEnvironment environment;
  // Read once and reused for each generation, so the last success time that calculateFetchTime
  // sees does not move on after a reload.
  config::EvtStatus snapshot;
  // Fulfilled when the first generation's Run has returned; InitEventProcessor blocks on it.
  std::promise<void> started;
};

void RunGenerations(LoopState& state) {
  WaitGroup generation_wait_group;
  std::unique_ptr<EventProcessor> current;
  bool first = true;
  for (;;) {
    // A context of its own for each generation lets a reload end the reading tasks while the
    // process context stays alive.
    ContextPtr generation = state.ctx->WithCancel();
    // The previous generation's tasks have all ended, so nothing refers to it any more.
    current.reset();
    current = NewEventProcessor(state.ctx, generation_wait_group, state.environment.current_config(),
                                *state.log, *state.events, state.snapshot, state.environment);
    current->Run(generation);
    // Only the first generation may do this: setting a promise a second time throws.
    if (std::exchange(first, false)) state.started.set_value();

    std::optional<ReloadSignal> signal = state.reload->Receive(state.ctx);
    if (!signal && !state.ctx->Cancelled()) state.ctx->Wait();  // a closed reload channel: wait for the end
    // Cancel has to come before the wait, since the closing watcher ends only on cancellation and
    // the wait would otherwise never return. After the wait no task can touch the processor or the
    // queue.
    generation->Cancel();
    generation_wait_group.Wait();
    // Without a signal the process context has ended. Leaving only here, after the wait, means
    // that the queue is closed with no reading task still running.
    if (!signal) break;
    state.log->Debug(state.ctx->TransactionId(), "Reload event processor");
  }
  current->eventCh->Close();
  current.reset();
  state.log->Debug(state.ctx->TransactionId(), "Cancel event processor");
}

void ProcessorLoop(std::unique_ptr<LoopState> state) {
  // Fetched before the state is destroyed, because the pointer to the wait group is kept in that
  // state.
  WaitGroup& process_wait_group = *state->process_wait_group;
  RunGenerations(*state);
  state.reset();  // nothing of the loop outlives its mark in the process wait group
  process_wait_group.Done();
}

void ClosingWatcher(ContextPtr ctx, EventProcessor* processor) {
  // Fetched up front so that the final Done needs nothing from the processor, which the loop may
  // destroy as soon as the count reaches zero.
  WaitGroup& wg = *processor->wg;
  // Marked before the long wait below; otherwise Run would block until the generation was
  // cancelled.
  processor->startup.Done();
  ctx->Wait();
  // This runs while reading tasks may still be using the same readers, so Close has to work from
  // another thread. The list must not change once Run has started.
  for (LogSubscription& subscription : processor->LogSubscriptions) {
    (void)subscription.log->Close();
  }
  ctx.reset();
  wg.Done();
}

}  // namespace

RandomDraw ProcessRandom() {
  // The mutex and the generator are shared by every draw function returned from here. The
  // generator is not thread-safe, hence the lock around each draw.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  return [](std::int64_t span) -> std::int64_t {
    // The distribution requires its lower bound not to exceed its upper one, so a negative span
    // must not reach it.
    if (span <= 0) return 0;
    std::uniform_int_distribution<std::int64_t> draw(0, span);
    std::lock_guard lock(mutex);
    return draw(generator);
  };
}

ProcessorEnvironment ProcessorEnvironment::Resolved() const {
  // Members already set are kept, so resolving twice is harmless: InitEventProcessor does it once
  // and NewEventProcessor again for each generation.
  ProcessorEnvironment resolved = *this;
  if (resolved.clock == nullptr) resolved.clock = &SystemClock::Instance();
  if (!resolved.random) resolved.random = ProcessRandom();
  if (!resolved.api_present) resolved.api_present = [] { return platform::WevtApiAvailable(); };
  if (!resolved.factory)
    resolved.factory = [](const eventlog::ConfigTree& tree) { return eventlog::New(tree); };
  // The null pointer given here is turned into an empty configuration by NewEventProcessor, so the
  // generation simply has no readers.
  if (!resolved.current_config) resolved.current_config = [] { return config::ConfigPtr(); };
  if (!resolved.read_status)
    resolved.read_status = [] { return config::GetLastSuccessEventFromEvtStatusFile(); };
  if (resolved.checkpoints == nullptr) resolved.checkpoints = &config::ProcessCheckpoints();
  if (!resolved.lookup) {
    resolved.lookup = [](const std::string& channel, std::uint64_t record_id, logging::Log& log) {
      return getEventMessageUsingAPI(channel, record_id, log);
    };
  }
  return resolved;
}

std::int64_t randRange(std::int64_t min, std::int64_t max, const RandomDraw& random) {
  // With 2 and 5 the draw is from 0 to 3 and the result from 2 to 5. The caller must keep min at
  // or below max and their difference within 64 bits, as StartupPauseBounds does.
  return min + random(max - min);
}

std::string TitleCase(std::string_view text) {
  // Everything is lowered first, so capitals inside a word are lost: "DNS Server" becomes "Dns
  // Server", and "microsoft-windows-sysmon/operational" becomes
  // "Microsoft-Windows-Sysmon/Operational".
  std::string title = Lower(text);
  bool word_start = true;
  for (std::size_t i = 0; i < title.size();) {
    // Tested before the single-byte rule, because the first byte of such a space is 0x80 or above
    // and IsSeparator would take it for part of a word.
    if (const std::size_t space = UnicodeSpaceLength(std::string_view(title).substr(i)); space > 0) {
      word_start = true;
      i += space;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(title[i]);
    if (word_start) title[i] = static_cast<char>(std::toupper(c));
    word_start = IsSeparator(c);
    // The remaining bytes of a multi-byte character belong to it.
    ++i;
    while (c >= 0xC0 && i < title.size() && (static_cast<unsigned char>(title[i]) & 0xC0) == 0x80) ++i;
  }
  return title;
}

std::string ChannelNameOf(const config::Rule& rule) {
  // Only the rule's own channel text is title-cased; a facility's name is used exactly as the
  // table spells it.
  if (!rule.eventDetails.channel.empty()) return TitleCase(rule.eventDetails.channel);
  const auto& facilities = config::facilityNames();
  const auto found = facilities.find(rule.eventDetails.facility);
  return found != facilities.end() ? found->second : std::string();
}

nanoseconds calculateFetchTime(const ContextPtr& ctx, logging::Log& log, const config::QuillonConfig& config,
                               const config::EvtStatus& snapshot, const Clock& clock) {
  // This default stays in force when the configured text does not parse, so a bad setting is
  // logged but does not stop the rule.
  nanoseconds fetch_time = kDefaultFetchTime;
  if (auto parsed = ParseDuration(config.globalFetchTime); parsed) {
    fetch_time =
        config::BoundedDuration("globalFetchTime", *parsed, config::kMaxFetchTime, log, ctx->TransactionId());
  } else {
    log.Error(ctx->TransactionId(), parsed.error(), "Error while Parsing Default Fetch Time");
  }
  if (snapshot.LastSuccessEvent != kZeroTime) {
    // The distance between two instants may exceed what 64 bits of nanoseconds hold.
    std::int64_t age = 0;
    // Signed overflow is undefined in C++, so the subtraction is checked and the overflowing case
    // is settled by comparison instead.
    if (__builtin_sub_overflow(clock.Now().time_since_epoch().count(),
                               snapshot.LastSuccessEvent.time_since_epoch().count(), &age)) {
      // If now is the later instant, the age is larger than any fetch time and the fetch time
      // wins. Otherwise the age would be below the 64-bit range, and the lowest value stands in
      // for it.
      return clock.Now() > snapshot.LastSuccessEvent ? fetch_time : nanoseconds::min();
    }
    // With a fetch time of one hour, a last success 20 minutes ago gives 20 minutes, and one three
    // hours ago gives one hour.
    return std::min(fetch_time, nanoseconds(age));
  }
  log.Warn(
      ctx->TransactionId(),
      "The LastSuccessEvent field seems to be zero, hence using globalFetchTime: %+v, current Status file "
      "content: %+v",
      FormatDuration(fetch_time), config::FormatFields(snapshot));
  return fetch_time;
}

std::string RuleKey(const config::Rule& rule) {
  const config::EventDetails& details = rule.eventDetails;
  // The control character between fields keeps neighbours apart: "ab" and "c" must not give the
  // same key as "a" and "bc". The collector is lowered because NewEventProcessor ignores its case
  // too, so respelling it does not change the key.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", rule.ruleID,
                                rule.originID, Lower(rule.collector), details.facility, details.channel,
                                details.source, fmt::join(details.eventIDs, ","),
                                fmt::join(details.severity, ","), details.captureXMLView);
  // Filters enter in rule order, so reordering them makes a different key. A missing match is
  // written as "null" to keep its place.
  for (const config::Filter& filter : rule.filters) {
    key += fmt::format("\x1f{}\x1e{}\x1e{}", filter.field,
                       filter.positiveMatch ? filter.positiveMatch->ToJSON() : "null",
                       filter.negativeMatch ? filter.negativeMatch->ToJSON() : "null");
  }
  return key;
}

Result<eventlog::ConfigTree> newConfig(const ContextPtr& ctx, logging::Log& log, const config::Rule& rule,
                                       const config::QuillonConfig& config, bool api_present,
                                       const config::EvtStatus& snapshot, const Clock& clock,
                                       std::optional<std::uint64_t> resume_after) {
  const config::EventDetails& details = rule.eventDetails;
  std::vector<eventlog::ConfigTree::Entry> entries;
  entries.emplace_back("name", ChannelNameOf(rule));
  // 0 stands for having no resume point.
  entries.emplace_back("record_id", resume_after.value_or(0));
  if (api_present) {
    entries.emplace_back("provider", details.source);
    std::string event_ids;
    for (std::size_t i = 0; i < details.eventIDs.size(); ++i) {
      if (i > 0) event_ids += ',';
      event_ids += details.eventIDs[i];
    }
    entries.emplace_back("event_id", std::move(event_ids));
    std::string levels;
    const auto& severities = config::severityNames();
    for (std::int64_t severity : details.severity) {
      // A severity without a name in the table still adds its separator, which is why the text is
      // trimmed afterwards.
      if (auto found = severities.find(severity); found != severities.end()) levels += found->second;
      levels += ", ";
    }
    // If the first severity is unknown and the second is named "Error", the text is ", Error, "
    // and the trim leaves "Error". If none is known, only separators remain and the level is
    // empty.
    const std::size_t first = levels.find_first_not_of(", ");
    levels = first == std::string::npos ? std::string()
                                        : levels.substr(first, levels.find_last_not_of(", ") - first + 1);
    entries.emplace_back("level", std::move(levels));
    entries.emplace_back("include_xml", details.captureXMLView);
  }
  if (resume_after) {
    // A known resume point is never cut by the look-back: every record after it is read.
    entries.emplace_back("ignore_older", std::chrono::nanoseconds::zero());
  } else if (!details.fetchTime.empty()) {
    // A text that does not parse goes on as it is: the reader configuration reports it.
    auto parsed = ParseDuration(details.fetchTime);
    // Only a value above the limit is replaced by a duration; a shorter one is passed on as the
    // text the rule holds.
    if (parsed && *parsed > config::kMaxFetchTime) {
      entries.emplace_back(
          "ignore_older",
          config::BoundedDuration("fetchTime", *parsed, config::kMaxFetchTime, log, ctx->TransactionId()));
    } else {
      entries.emplace_back("ignore_older", details.fetchTime);
    }
  } else {
    entries.emplace_back("ignore_older", calculateFetchTime(ctx, log, config, snapshot, clock));
  }
  return eventlog::ConfigTree::FromMap(std::move(entries));
}

std::unique_ptr<EventProcessor> NewEventProcessor(const ContextPtr& ctx, WaitGroup& generation_wait_group,
                                                  config::ConfigPtr config, logging::Log& log,
                                                  EventQueue& events, const config::EvtStatus& snapshot,
                                                  const ProcessorEnvironment& environment_in) {
  const ProcessorEnvironment environment = environment_in.Resolved();
  // Run dereferences the configuration for its tasks, so it must never stay null.
  if (!config) config = std::make_shared<const config::QuillonConfig>();
  auto processor = std::make_unique<EventProcessor>();
  // Asked once per generation, so the reader configurations and the reading tasks act on the same
  // answer.
  processor->IsWinAPIAvaliable = environment.api_present();
  for (const config::Rule& rule : config->RuleList()) {
    if (Lower(rule.collector) != "winlog") continue;
    // Registration comes before newConfig because the lane supplies the resume point. From here on
    // the lane has to be retired: on the two failure paths below, or by subscribe when the task
    // ends.
    std::shared_ptr<config::CheckpointLane> lane =
        environment.checkpoints->Register(ChannelNameOf(rule), RuleKey(rule));
    auto tree = newConfig(ctx, log, rule, *config, processor->IsWinAPIAvaliable, snapshot, *environment.clock,
                          lane->Start());
    if (!tree) {
      // Plain values always make a tree; should that ever change, the rule cannot run.
      log.Fatal(ctx->TransactionId(), tree.error(), "can not build the reader configuration");
      environment.checkpoints->Retire(lane);
      continue;
    }
    // The factory gets the tree before it is moved into the RenewableReader, which keeps it to
    // build replacements.
    auto reader = environment.factory(*tree);
    if (!reader) {
      log.Error(ctx->TransactionId(), reader.error(), "can not connect to eventlog API");
      environment.checkpoints->Retire(lane);
      continue;
    }
    // The reading task replaces a reader that fails by a new one made the same way.
    auto renewable =
        std::make_shared<RenewableReader>(std::move(*reader), *std::move(tree), environment.factory);
    // Both log and renewable point to the same object: reading goes through the first, replacement
    // through the second. A renewed reader is therefore also the one the closing watcher closes.
    processor->LogSubscriptions.push_back(LogSubscription{.log = renewable,
                                                          .rule = rule,
                                                          .lane = std::move(lane),
                                                          .renewable = renewable,
                                                          .health = std::make_shared<ReaderHealth>()});
  }
  // The queue, wait group and log are borrowed and must outlive the processor.
  processor->eventCh = &events;
  processor->wg = &generation_wait_group;
  processor->logger = &log;
  // The processor shares ownership of the configuration, so the references its tasks hold stay
  // valid even when a newer one becomes current.
  processor->config = std::move(config);
  processor->environment = environment;
  return processor;
}

void EventProcessor::Run(const ContextPtr& ctx) {
  // Nothing has been added to the wait group here, so the loop's wait returns at once on the next
  // reload or at the end.
  if (LogSubscriptions.empty()) {
    logger->Error(ctx->TransactionId(), std::string_view(), "no logs to listen to");
    return;
  }
  for (LogSubscription& subscription : LogSubscriptions) {
    // Both counts are raised before the thread exists; raised inside it, a wait could see zero and
    // return too early.
    wg->Add(1);
    startup.Add(1);
    // The thread owns its copy of the context but only borrows the processor and the subscription.
    // That holds because the loop waits for the wait group before destroying the processor, and
    // because the vector no longer grows.
    std::thread([this, ctx, &subscription]() mutable {
      subscribe(std::move(ctx), subscription, *eventCh, *wg, startup, *logger, IsWinAPIAvaliable, *config,
                environment);
    }).detach();
  }
  wg->Add(1);
  startup.Add(1);
  std::thread(ClosingWatcher, ctx, this).detach();
  // The tasks pause side by side, so this takes about as long as the slowest pause and open, not
  // their sum.
  startup.Wait();
}

PauseBounds StartupPauseBounds(const ContextPtr& ctx, logging::Log& log,
                               const config::QuillonConfig& config) {
  PauseBounds bounds;
  if (auto min = ParseInteger(config.minSleepStartupInSeconds); min) {
    bounds.min = *min;
  } else {
    bounds.min = kDefaultMinPause;
    log.Error(ctx->TransactionId(), min.error(), "Error while Parsing Default Min Sleep Startup");
  }
  if (auto max = ParseInteger(config.maxSleepStartupInSeconds); max) {
    bounds.max = *max;
  } else {
    bounds.max = kDefaultMaxPause;
    log.Error(ctx->TransactionId(), max.error(), "Error while Parsing Default Max Sleep Startup");
  }
  // Zero counts as not set and gets the default. A negative value is what turns the pause off,
  // since RunReadingTask sleeps only for a positive one.
  if (bounds.min == 0) bounds.min = kDefaultMinPause;
  if (bounds.max == 0) bounds.max = kDefaultMaxPause;
  const std::int64_t longest = config::kMaxStartupPause.count();
  bounds.min =
      config::BoundedCount("minSleepStartupInSeconds", bounds.min, longest, "s", log, ctx->TransactionId());
  bounds.max =
      config::BoundedCount("maxSleepStartupInSeconds", bounds.max, longest, "s", log, ctx->TransactionId());
  // Any negative pause is no pause; the floor keeps the draw between the bounds from overflowing.
  bounds.min = std::max(bounds.min, -longest);
  bounds.max = std::max(bounds.max, -longest);
  // Defaults can cause this as well: a minimum of 0 and a maximum of 1 arrive as 2 and 1, given a
  // cap of at least 2, and leave as 1 and 2. randRange relies on the order.
  if (bounds.min > bounds.max) {
    log.Warn(ctx->TransactionId(),
             "Minimum start-up pause %d is larger than the maximum %d: using %d to %d seconds", bounds.min,
             bounds.max, bounds.max, bounds.min);
    std::swap(bounds.min, bounds.max);
  }
  return bounds;
}

namespace {

// A reader that resumes after record N of a channel whose oldest record is above N + 1 will never see
// the records in between: the log dropped them (cleared, or wrapped) before they were read.
void ReportRecordsLostToRetention(const ContextPtr& ctx, LogSubscription& subscription, logging::Log& log,
                                  std::optional<std::uint64_t> start) {
  // Without a resume point, or with 0, no earlier reading is known, so low record numbers that are
  // gone do not count as lost.
  if (!start || *start == 0) return;
  const std::optional<std::uint64_t> oldest = subscription.log->OldestRecordNumber();
  // An oldest record of exactly start + 1 continues without a gap. Passing this test also keeps
  // the unsigned subtraction below from wrapping.
  if (!oldest || *oldest <= *start + 1) return;
  // Resuming after record 100 with 105 as the oldest loses 101 to 104: 105 - 100 - 1 = 4.
  const std::uint64_t lost = *oldest - *start - 1;
  log.Warn(ctx->TransactionId(),
           "%d records of channel %s were lost to the log's retention: resuming after record %d, the oldest "
           "record is %d",
           lost, subscription.log->Name(), *start, *oldest);
  subscription.lane->CountLost(lost);
}

// Replaces the failed reader of `subscription` by a new one that starts after the last record the
// task took, and opens it.
Status RenewAndOpen(LogSubscription& subscription, std::optional<std::uint64_t> resume_after) {
  // A failed renewal returns before the open, so the caller treats either failure as one failed
  // attempt.
  if (Status renewed = subscription.renewable->Renew(resume_after); !renewed) return renewed;
  return subscription.log->Open(eventlog::EventLogState{});
}

// The reading task's work, up to the point where it marks itself done. A read or open failure is
// logged once at ERROR; the task then tries again after a growing pause (cut short by the end of the
// generation) with a new reader resuming where it stopped, and logs at INFO when it reads again.
void RunReadingTask(const ContextPtr& ctx, LogSubscription& subscription, EventQueue& events,
                    WaitGroup& startup, logging::Log& log, bool api_present,
                    const config::QuillonConfig& config, const ProcessorEnvironment& environment) {
  // Run waits for this mark, so it must be set on every path. The destructor covers the early
  // returns; the call after the open covers the normal one.
  Once startup_done([&startup] { startup.Done(); });

  const PauseBounds bounds = StartupPauseBounds(ctx, log, config);
  const std::int64_t pause = randRange(bounds.min, bounds.max, environment.random);
  log.Info(ctx->TransactionId(), "Sleeping For %d Seconds...!", pause);
  if (pause > 0 && !environment.clock->SleepFor(std::chrono::seconds(pause), ctx)) return;
  // Needed as well as the check above, because a pause of zero or less skips the sleep and with it
  // the notice of cancellation.
  if (ctx->Cancelled()) return;

  ReaderHealth* const health = subscription.health.get();
  const auto failed = [&](const Error& error) {
    if (health != nullptr) health->Failed(error, environment.clock->Now());
  };
  log.Info(ctx->TransactionId(), "run %s listener", subscription.log->Name());
  // The state is empty because the resume position already went into the reader through the
  // record_id entry of its configuration.
  Status opened = subscription.log->Open(eventlog::EventLogState{});
  // Marked even when the open failed, so that one bad channel does not hold up the start of the
  // others while it retries.
  startup_done.Run();
  if (!opened) {
    log.Error(ctx->TransactionId(), opened.error(),
              "event read error: Check configuration for rule with description: %s and channel: %s.",
              subscription.rule.description, subscription.rule.eventDetails.channel);
    failed(opened.error());
  }
  if (ctx->Cancelled()) {
    // The generation ended while the reader was opening; the watcher may have closed it before the open
    // completed, so close it now.
    (void)subscription.log->Close();
    return;
  }
  // The first pass compares retention with the lane's starting point; after a renewal the lane's
  // read frontier takes its place.
  std::optional<std::uint64_t> resumed_after =
      subscription.lane ? subscription.lane->Start() : std::optional<std::uint64_t>();
  RetryPause retry_pause;
  // A failed first open enters the loop through the retry branch, so it is handled like a later
  // read failure.
  bool failing = !opened;
  for (;;) {
    if (failing) {
      if (!subscription.renewable || !subscription.lane) break;  // nothing to make a new reader from
      const std::chrono::nanoseconds wait = retry_pause.Next();
      log.Debug(ctx->TransactionId(), "reader of channel %s tries again in %s", subscription.log->Name(),
                FormatDuration(wait));
      if (!environment.clock->SleepFor(wait, ctx) || ctx->Cancelled()) return;
      resumed_after = subscription.lane->ReadFrontier();
      if (Status reopened = RenewAndOpen(subscription, resumed_after); !reopened) {
        // Said once at ERROR when the failure began; each further attempt only for a developer.
        if (ctx->Cancelled()) return;
        log.Debug(ctx->TransactionId(), "reader of channel %s still fails: %v", subscription.log->Name(),
                  reopened.error().Text());
        failed(reopened.error());
        continue;
      }
      if (ctx->Cancelled()) return;  // the watcher closes the new reader
      failing = false;
      // Reset once the reopen succeeds, so the next failure starts again from the shortest pause.
      retry_pause.Reset();
      if (health != nullptr) health->Recovered();
      if (resumed_after) {
        log.Info(ctx->TransactionId(), "reader of channel %s recovered: reading after record %d",
                 subscription.log->Name(), *resumed_after);
      } else {
        log.Info(ctx->TransactionId(), "reader of channel %s recovered: reading its look-back window",
                 subscription.log->Name());
      }
    } else if (health != nullptr) {
      health->Reading();
    }
    if (subscription.lane) ReportRecordsLostToRetention(ctx, subscription, log, resumed_after);
    Status read =
        listen(ctx, events, subscription, log, api_present,
               ListenEnvironment{.checkpoints = environment.checkpoints, .lookup = environment.lookup});
    // Cancellation is tested together with success so that an error caused by closing the reader
    // at the end of a generation is not recorded as a failure.
    if (read || ctx->Cancelled()) break;
    failed(read.error());
    failing = true;
  }
  // Reached only by the breaks above. The early returns all follow a cancellation, where the
  // watcher does the closing.
  unsubscribe(ctx, subscription, log);
}

}  // namespace

void subscribe(ContextPtr ctx, LogSubscription& subscription, EventQueue& events, WaitGroup& wg,
               WaitGroup& startup, logging::Log& log, bool api_present, const config::QuillonConfig& config,
               const ProcessorEnvironment& environment) {
  RunReadingTask(ctx, subscription, events, startup, log, api_present, config, environment);
  if (subscription.health) subscription.health->Stopped();
  // Its records in flight still hold the channel's checkpoint; the next reader of the channel starts
  // where this one stopped taking records.
  if (subscription.lane) environment.checkpoints->Retire(subscription.lane);
  ctx.reset();  // nothing of the task outlives its mark in the wait group
  wg.Done();
}

void unsubscribe(const ContextPtr& ctx, LogSubscription& subscription, logging::Log& log) {
  // A reader closed below is closed again by the watcher when the generation ends, so Close has to
  // bear a second call.
  if (ctx->Cancelled()) return;
  if (Status closed = subscription.log->Close(); !closed) {
    log.Error(ctx->TransactionId(), closed.error(), "can't close eventlog subscription");
  }
}

void InitEventProcessor(const ContextPtr& ctx, WaitGroup& process_wait_group, logging::Log& log,
                        ReloadChannel& reload, EventQueue& events, ProcessorEnvironment environment) {
  // Raised on the caller's thread before the loop thread exists, so a shutdown that waits on the
  // group cannot miss the loop.
  process_wait_group.Add(1);
  auto state = std::make_unique<LoopState>();
  state->ctx = ctx;
  state->process_wait_group = &process_wait_group;
  state->log = &log;
  state->reload = &reload;
  state->events = &events;
  state->environment = environment.Resolved();

  // The old resume points are cleared, then seeded from the status file, both before the loop
  // thread starts, because the first generation reads them as it registers its lanes.
  state->environment.checkpoints->Reset();
  // A missing or unreadable file gives an empty status: the start goes on without resume points.
  state->snapshot = state->environment.read_status().status;
  state->environment.checkpoints->Seed(state->snapshot.LastEvtRecordID);

  // The future must be taken before the state moves into the thread, which destroys it when the
  // loop ends.
  std::future<void> started = state->started.get_future();
  std::thread(ProcessorLoop, std::move(state)).detach();
  // This blocks through the first generation's start-up pauses and opens, not just until the
  // thread is running.
  started.wait();
}

}  // namespace quillon::processor
