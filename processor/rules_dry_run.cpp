/*
 * Reports what each rule of a configuration would do by running the processor's own steps against
 * a private logger, queue and checkpoint table. RunRulesDryRun loads the configuration, seeds the
 * table from the status file and builds one processor per rule, with a factory that records the
 * reader configuration it is given. Log lines go to a LineCollector, which is emptied after each
 * step so that they print under the rule and step that caused them. When matching is asked for,
 * PrintMatches runs listen on its own thread and prints events until the reading stands still.
 */
#include "processor/rules_dry_run.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "config/current_config.h"
#include "support/duration.h"

namespace quillon::processor {
namespace {

// LineCollector compares labels with this id, so a line that carries the plain id is not given a
// label.
constexpr std::string_view kTransactionId = "rules-dry-run";
// Has to agree with the ServiceName set in RunRulesDryRun: LineCollector finds the end of the
// service field by this text, blanks included.
constexpr std::string_view kService = " QUILLON ";

// Keeps the lines a rule's processing logs, from the level tag on, with the label some lines carry.
class LineCollector final : public logging::Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    std::string_view line = bytes;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The header ends with "<file>:<line>: " before the six-character level tag.
    static constexpr std::array<std::string_view, 6> kTags = {": FATAL ", ": ERROR ", ": WARN  ",
                                                              ": INFO  ", ": DEBUG ", ": TRACE "};
    std::size_t tag = std::string_view::npos;
    // npos is the largest size_t, so a tag that is absent cannot win the minimum. The earliest tag
    // counts, and one repeated inside the message is ignored.
    for (std::string_view candidate : kTags) tag = std::min(tag, line.find(candidate));
    if (tag == std::string_view::npos) {
      lines_.emplace_back(line);
      return Ok();
    }
    // What stands where the transaction id goes: a label on some lines of the event path.
    std::string label;
    const std::size_t service = line.find(kService);
    // This is the blank before the file name, so the label lies between the service field and it.
    // With no label, the blank found is the one that ends kService, the comparison below fails and
    // the label stays empty.
    const std::size_t file = line.rfind(' ', tag);
    if (service != std::string_view::npos && file != std::string_view::npos &&
        file > service + kService.size()) {
      label = std::string(line.substr(service + kService.size(), file - service - kService.size()));
    }
    std::string text(line.substr(tag + 2));
    if (!label.empty() && label != kTransactionId) text.insert(7, "[" + label + "] ");
    lines_.push_back(std::move(text));
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so each call returns just the lines logged since the one before.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

std::string ValueText(const eventlog::ConfigValue& value) {
  if (const auto* text = value.AsText()) return Quoted(*text);
  if (const auto* number = value.AsUnsigned()) return std::to_string(*number);
  if (const auto* number = value.AsInteger()) return std::to_string(*number);
  if (const auto* flag = value.AsBoolean()) return *flag ? "true" : "false";
  if (const auto* duration = value.AsDuration()) return FormatDuration(*duration);
  return std::string(eventlog::ConfigValue::KindName(value.kind()));
}

// `text` with every line indented by four blanks.
std::string Indented(std::string_view text) {
  // Blanks are added after each line feed, so "a\nb" becomes two indented lines, and a text that
  // ends in a line feed ends in four blanks.
  std::string out = "    ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

void PrintLines(std::ostream& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out << "  " << heading << ":\n";
  for (const std::string& line : lines) out << Indented(line) << "\n";
}

// Runs `listen` over an open reader until it has made no progress for `quiet`, printing every event
// handed over as its JSON body.
void PrintMatches(LogSubscription& subscription, logging::Log& log, bool api_present,
                  const ProcessorEnvironment& environment, std::chrono::milliseconds quiet,
                  std::ostream& out) {
  // The reading gets a context of its own, so that ending it leaves the other rules of the report
  // alone.
  ContextPtr ctx = Context::Background()->WithTransactionId(std::string(kTransactionId))->WithCancel();
  EventQueue queue(kEventQueueCapacity);
  // Records read, kept apart from the process's checkpoints.
  config::CheckpointTracker progress;
  // Replaces the lane the processor registered, so the records listen takes show up in `progress`,
  // where the loop below looks for movement.
  subscription.lane = progress.Register(subscription.log->Name(), {});
  const auto records_read = [&] { return subscription.lane->HighestTaken(); };
  std::thread task([&] {
    // A read error ends the dry run's reading; its line tells why.
    (void)listen(ctx, queue, subscription, log, api_present,
                 ListenEnvironment{.checkpoints = &progress, .lookup = environment.lookup});
    // Lets the loop below see a drained queue and stop at once when listen returns by itself,
    // without another quiet spell.
    queue.Close();
  });
  std::optional<std::uint64_t> seen = records_read();
  out << "  events:\n";
  for (;;) {
    if (auto message = queue.ReceiveFor(quiet)) {
      out << EventLogMessageJSON(*message) << "\n";
      continue;
    }
    if (queue.Drained()) break;  // the reading ended on its own (a read error)
    // A silent queue alone does not end the loop, since records can be read without one passing
    // the filters. If the highest record went from 400 to 900 during a silent spell, another spell
    // follows; 900 twice running ends the reading.
    std::optional<std::uint64_t> now = records_read();
    if (now == seen) break;
    seen = now;
  }
  // Both come before the join, because the task may be inside a read or waiting on the queue. What
  // it queued until then is printed after the join, when nothing more can be added.
  ctx->Cancel();
  (void)subscription.log->Close();
  task.join();
  while (auto message = queue.TryReceive()) out << EventLogMessageJSON(*message) << "\n";
}

}  // namespace

Status RunRulesDryRun(const std::string& config_path, const RulesDryRunOptions& options, std::ostream& out) {
  ProcessorEnvironment environment = options.environment.Resolved();
  // A dry run resumes as a start would, and leaves the process's checkpoints alone.
  config::CheckpointTracker dry_run_checkpoints;
  environment.checkpoints = &dry_run_checkpoints;
  auto collector = std::make_shared<LineCollector>();
  logging::Registry registry(logging::Environment{.clock = environment.clock});
  logging::Config settings;
  settings.Name = "rules-dry-run";
  settings.ServiceName = "QUILLON";
  settings.LogLevel = logging::kWarn;
  // Output goes to the collector set below instead of the process's own log.
  settings.Destination = logging::kDiscard;
  logging::Log& log = registry.Create(settings).log;
  log.SetWriter(collector);

  auto loaded = config::ReadConfigFromJSON(config_path, config::ProcessEnvironment(), log);
  if (!loaded) return Fail(Error::Wrap("loading the configuration " + config_path, loaded.error()));
  // What was logged while loading is dropped next, or it would print under the first rule.
  const config::QuillonConfig& full = *loaded;
  (void)collector->Take();

  const std::string status_path = config::StatusFilePathFor(config_path);
  // A status file that reads with an error does not stop the report: the error is shown, and
  // whatever status came back is still printed and used.
  const config::EvtStatusRead status = config::StatusFile(status_path).Read();
  out << "configuration: " << config_path << "\n";
  out << "status file: " << status_path;
  if (status.error) out << " (not used: " << status.error->Text() << ")";
  out << "\n  " << config::FormatFields(status.status) << "\n";
  dry_run_checkpoints.Seed(status.status.LastEvtRecordID);

  const bool api_present = environment.api_present();
  // The check is asked once and its answer fixed, so the heading and every rule go by the same
  // one.
  environment.api_present = [api_present] { return api_present; };
  out << "event log API: " << (api_present ? "present" : "absent (the rules' checks run per event)") << "\n";

  const ContextPtr ctx = Context::Background()->WithTransactionId(std::string(kTransactionId));
  const std::vector<config::Rule>& rules = full.RuleList();
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const config::Rule& rule = rules[index];
    out << fmt::format("\nrule {} of {}: {} (collector {}, channel {}, facility {})\n", index + 1,
                       rules.size(), Quoted(rule.description), Quoted(rule.collector),
                       Quoted(rule.eventDetails.channel), rule.eventDetails.facility);

    // The processor's own generation building, for this one rule.
    auto single = std::make_shared<config::QuillonConfig>(full);
    // The copy keeps the configuration's global settings and narrows only the rules, so the rule
    // is built with the same defaults as in the full configuration.
    single->rules = std::vector<config::Rule>{rule};
    // Filled by the recording factory below. If it is still empty after the build, the factory was
    // not reached, which is how a rule with another collector is told from one whose reader
    // failed.
    std::optional<eventlog::ConfigTree> tree;
    ProcessorEnvironment recording = environment;
    recording.factory = [&tree, factory = environment.factory](const eventlog::ConfigTree& built) {
      tree = built;
      return factory(built);
    };
    WaitGroup generation;
    EventQueue unused(kEventQueueCapacity);
    auto processor = NewEventProcessor(ctx, generation, single, log, unused, status.status, recording);
    const std::vector<std::string> lines = collector->Take();

    if (!tree) {
      out << "  reader: none, the collector is not \"winlog\" (skipped without a log line)\n";
      continue;
    }
    // A recorded tree without a subscription means that the factory was called but gave no usable
    // reader; the processor's own lines are printed further down.
    if (processor->LogSubscriptions.empty()) {
      out << "  reader: none\n";
    } else {
      out << "  reader: " << processor->LogSubscriptions.front().log->Name() << "\n";
    }
    out << "  reader configuration:\n";
    for (const auto& [key, value] : tree->Entries()) out << "    " << key << ": " << ValueText(value) << "\n";
    if (api_present) {
      auto setup = eventlog::PrepareWinEventLog(*tree);
      if (setup) {
        out << "  query:\n" << Indented(setup->query) << "\n";
      } else {
        out << "  query: none (" << setup.error().Text() << ")\n";
      }
    }
    PrintLines(out, "log", lines);

    if (!options.match || processor->LogSubscriptions.empty()) continue;
    LogSubscription& subscription = processor->LogSubscriptions.front();
    // A reader that does not open is logged and closed, and the report goes on with the next rule.
    if (Status opened = subscription.log->Open(eventlog::EventLogState{}); !opened) {
      log.Error(ctx->TransactionId(), opened.error(),
                "event read error: Check configuration for rule with description: %s and channel: %s.",
                subscription.rule.description, subscription.rule.eventDetails.channel);
      (void)subscription.log->Close();
      PrintLines(out, "open", collector->Take());
      continue;
    }
    PrintMatches(subscription, log, api_present, environment, options.quiet, out);
    PrintLines(out, "reading", collector->Take());
  }
  return Ok();
}

}  // namespace quillon::processor
