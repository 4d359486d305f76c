// A dry run of the rules of a configuration, for operators who want to see what a rule will do before
// they deploy it.
//
// The configuration is loaded as the plugin loads it. For every rule, in order, the report shows
// whether the rule gets a reader (and if not, the line the processor logs instead), the reader
// configuration built from the rule and the status file beside the configuration, and the structured
// query the reader subscribes with. With `match`, each reader then reads what the event log holds now
// (and stops there: a reader that has made no progress for `quiet` has read everything), and every
// event that passes the rule's filters is printed, after message completion, as the JSON body the
// plugin would hand to delivery, one per line, before any folding.
//
// Every step runs the processor's own code: NewEventProcessor builds the reader, listen reads and
// filters. The process's record-id table and status file are left alone.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "processor/event_processor.h"
#include "support/error.h"

namespace quillon::processor {

struct RulesDryRunOptions {
  bool match = false;
  std::chrono::milliseconds quiet{500};
  // The surroundings of the processor (reader factory, presence check, message lookup, clock); the
  // process's own when left empty.
  ProcessorEnvironment environment;
};

// Writes the report for the configuration file at `config_path` to `out`. Fails when the configuration
// cannot be loaded.
Status RunRulesDryRun(const std::string& config_path, const RulesDryRunOptions& options, std::ostream& out);

}  // namespace quillon::processor
