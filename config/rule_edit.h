// Matching a rule the agent sends against the configured rules, and the two rule edits.
//
// The agent adds and deletes rules one at a time and names a rule by its whole content, never by a
// key. Two rules match when their id, collector, description, origin, facility, source, fetch time,
// event ids, severities and filters are equal, compared in that order; texts byte for byte, lists in
// order, filter patterns by their text. The channel and the XML-view flag do not take part, so a rule
// that differs from a configured one only in those is the same rule.
//
// The edits work on the configuration in memory and rewrite the whole configuration file from it
// (hand edits made to the file since the last load or reload are overwritten). An edit whose file
// write fails returns the write's error and leaves the configuration as it was, so what is in memory,
// what is in the file and what the agent was told agree, and the agent can simply send the same
// command again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/current_config.h"
#include "support/error.h"

namespace quillon::config {

inline constexpr std::string_view kErrRuleAlreadyExist = "rule already exist";
inline constexpr std::string_view kErrRuleDoesNotExist = "rule does not exist";

// True when `a` and `b` are the same rule for the agent (see above).
bool RulesMatch(const Rule& a, const Rule& b);

// Where the first rule matching a candidate sits in the rule list.
struct RuleIndex {
  bool found = false;
  std::int64_t index = -1;  // -1 when not found
};

// The first rule of `config`, in list order, that matches `candidate`.
RuleIndex FindRule(const QuillonConfig& config, const Rule& candidate);
// The same on the current configuration (not found before the first load).
RuleIndex FindRule(const CurrentConfig& current, const Rule& candidate);

// Appends `candidate` unless a matching rule exists ("rule already exist"), then writes `config` to
// `path`. When the write fails `config` is restored and the write's error returned.
Status AddRule(QuillonConfig& config, const Rule& candidate, const std::string& path);
// Removes the first rule matching `candidate` ("rule does not exist" when none), the rules after it
// keeping their order, then writes `config` to `path`. When the write fails `config` is restored and
// the write's error returned.
Status DeleteRule(QuillonConfig& config, const Rule& candidate, const std::string& path);

// The two edits on the current configuration, written to its file.
Status AddRule(CurrentConfig& current, const Rule& candidate);
Status DeleteRule(CurrentConfig& current, const Rule& candidate);

}  // namespace quillon::config
