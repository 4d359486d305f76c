// The configuration file and its rule model.
//
// One JSON file drives the plugin: the routes of the agent's commands, the agent's route for event
// data, logging and delivery settings and, above all, the collection rules. ReadConfigFromJSON reads
// it, writeToFile writes it back after a rule edit, and CurrentConfig (current_config.h) keeps the
// configuration in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.h"
#include "config/regexp.h"
#include "log/logger.h"
#include "support/error.h"

namespace quillon::config {

// Routes on which the agent's commands arrive.
struct PluginPath {
  std::string shutdown;
  std::string reload;
  std::string addRule;
  std::string deleteRule;

  bool operator==(const PluginPath&) const = default;
};

// The agent's route for event data (and start-up error reports).
struct AgentPath {
  std::string data;

  bool operator==(const AgentPath&) const = default;
};

// Which events a rule selects.
struct EventDetails {
  std::int64_t facility = 0;           // facility code; names the channel when `channel` is empty
  std::string source;                  // event provider
  std::string channel;                 // event-log channel
  std::vector<std::string> eventIDs;   // ids or id expressions, in order
  std::vector<std::int64_t> severity;  // severity codes, in order
  std::string fetchTime;               // duration text; empty: derived from "globalFetchTime"
  bool captureXMLView = false;

  bool operator==(const EventDetails&) const = default;
};

// One per-field filter of a rule. An absent side does not take part; a present side with an empty
// pattern matches everything.
struct Filter {
  std::string field;
  std::optional<Regexp> positiveMatch;
  std::optional<Regexp> negativeMatch;

  bool operator==(const Filter&) const = default;
};

// One collection rule. Every member is a plain value so that rules can be copied, edited and compared
// by content. operator== compares every member (the channel included); matching a rule given by the
// agent against the configured ones is a separate, narrower comparison.
struct Rule {
  std::int64_t ruleID = 0;
  std::string collector;
  std::string description;
  std::string originID;
  EventDetails eventDetails;
  std::vector<Filter> filters;

  bool operator==(const Rule&) const = default;
};

// The whole configuration file. Absent keys leave the zero value; the consumers named in the
// comments supply their own defaults for zero values.
struct QuillonConfig {
  PluginPath pluginPath;
  AgentPath agentPath;
  std::string rSyslogFilePath;                // read and written back only
  std::optional<logging::LogLevel> logLevel;  // absent: start-up keeps INFO
  std::int64_t maxLogFileSizeInMB = 0;        // 0: the logger's default
  std::int64_t oldLogFileToKeep = 0;          // 0: the logger's default
  std::string globalFetchTime;                // duration text; "15m" when the file leaves it empty
  std::optional<std::vector<Rule>> rules;     // absent ("rules" missing or null) or a list
  std::int64_t flushInterval = 0;             // seconds; 0: no flush timer
  std::string shutdownTimeout;                // duration text
  std::int64_t timeCheck = 0;                 // milliseconds; 0: the delivery side's default
  std::int64_t maxTime = 0;                   // minutes; 0: the delivery side's default
  std::int64_t maxMessageLength = 0;          // bytes; 0: the delivery side's default
  bool EnableSecDescOnNamedPipe = false;
  std::string minSleepStartupInSeconds;  // decimal integer text
  std::string maxSleepStartupInSeconds;  // decimal integer text

  // The rules, or an empty list when the file has none.
  const std::vector<Rule>& RuleList() const;

  bool operator==(const QuillonConfig&) const = default;
};

// The fetch time used when "globalFetchTime" is empty or only white space.
inline constexpr const char* kDefaultGlobalFetchTime = "15m";

// Reads and parses the configuration file at `path` (lexically cleaned first), then applies the
// environment step (environment.h) and fills the "globalFetchTime" default. Unknown keys are
// ignored; a key that matches no member exactly is matched without regard to letter case. Fails for
// a missing or unreadable file, text that is not JSON, values of the wrong type, a filter pattern
// that does not compile and a negative "timeCheck" or "flushInterval". Failures are logged at ERROR
// on `log` (the process logger by default) before they are returned.
Result<QuillonConfig> ReadConfigFromJSON(const std::string& path, const Environment& environment,
                                         logging::Log& log);
Result<QuillonConfig> ReadConfigFromJSON(const std::string& path);

// Parses configuration text (no environment step, no defaults): the core of ReadConfigFromJSON.
Result<QuillonConfig> ParseConfig(std::string_view text);

// Parses a JSON list of rules with the same rules as the "rules" key of the file.
Result<std::vector<Rule>> ParseRules(std::string_view text);

// Parses one rule given as a JSON object (the add-rule and delete-rule commands carry one).
Result<Rule> ParseRule(std::string_view text);

// The text writeToFile writes: indented JSON with a line prefix of two blanks and one blank per
// nesting level, members in file order, no line feed after the closing brace.
std::string SerializeConfig(const QuillonConfig& config);

// Writes `config` to `path` (created with permissions 0644, or truncated). Nothing is written when
// the file cannot be opened; the error of the failing system call is returned.
Status writeToFile(const QuillonConfig& config, const std::string& path);

}  // namespace quillon::config
