/*
 * Finds a configured rule by comparing its content with a candidate, and adds or deletes one rule
 * at a time. Each edit searches first, then hands its change to one helper that applies it in
 * memory, writes the file and undoes the change if the write fails. The CurrentConfig overloads
 * search a snapshot, or run the same edit inside Edit.
 */
#include "config/rule_edit.h"

#include <utility>

namespace quillon::config {
namespace {

bool SamePattern(const std::optional<Regexp>& a, const std::optional<Regexp>& b) {
  // Two absent patterns are equal, while an absent one differs from a present one even if its text
  // is empty. Past this line, testing `a` alone is enough before both are dereferenced.
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || a->Pattern() == b->Pattern();
}

bool SameFilters(const std::vector<Filter>& a, const std::vector<Filter>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].field != b[i].field) return false;
    if (!SamePattern(a[i].positiveMatch, b[i].positiveMatch)) return false;
    if (!SamePattern(a[i].negativeMatch, b[i].negativeMatch)) return false;
  }
  return true;
}

// Runs `change` on the rule list of `config`, then writes `config`; a failed write puts the list back.
template <typename Change>
Status ChangeAndWrite(QuillonConfig& config, const std::string& path, Change change) {
  // The copy keeps the optional itself, so a failed first add goes back to having no list, not to
  // an empty one.
  std::optional<std::vector<Rule>> before = config.rules;
  change(config.rules.has_value() ? *config.rules : config.rules.emplace());
  if (Status written = writeToFile(config, path); !written) {
    config.rules = std::move(before);
    return written;
  }
  return Ok();
}

}  // namespace

bool RulesMatch(const Rule& a, const Rule& b) {
  const EventDetails& x = a.eventDetails;
  const EventDetails& y = b.eventDetails;
  return a.ruleID == b.ruleID && a.collector == b.collector && a.description == b.description &&
         a.originID == b.originID && x.facility == y.facility && x.source == y.source &&
         x.fetchTime == y.fetchTime && x.eventIDs == y.eventIDs && x.severity == y.severity &&
         SameFilters(a.filters, b.filters);
}

RuleIndex FindRule(const QuillonConfig& config, const Rule& candidate) {
  const std::vector<Rule>& rules = config.RuleList();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (RulesMatch(rules[i], candidate)) return {true, static_cast<std::int64_t>(i)};
  }
  return {};
}

RuleIndex FindRule(const CurrentConfig& current, const Rule& candidate) {
  ConfigPtr config = current.Snapshot();
  if (!config) return {};
  return FindRule(*config, candidate);
}

Status AddRule(QuillonConfig& config, const Rule& candidate, const std::string& path) {
  if (FindRule(config, candidate).found) return Fail(std::string(kErrRuleAlreadyExist));
  return ChangeAndWrite(config, path, [&](std::vector<Rule>& rules) { rules.push_back(candidate); });
}

Status DeleteRule(QuillonConfig& config, const Rule& candidate, const std::string& path) {
  const RuleIndex found = FindRule(config, candidate);
  if (!found.found) return Fail(std::string(kErrRuleDoesNotExist));
  // The index is still good because nothing touches the list between the search and the erase.
  // With a match at 1 of four rules, those at 2 and 3 move to 1 and 2.
  return ChangeAndWrite(config, path,
                        [&](std::vector<Rule>& rules) { rules.erase(rules.begin() + found.index); });
}

Status AddRule(CurrentConfig& current, const Rule& candidate) {
  // The search for a duplicate runs inside Edit, on the very configuration being changed, not on
  // an earlier snapshot.
  return current.Edit([&](QuillonConfig& config) { return AddRule(config, candidate, current.Path()); });
}

Status DeleteRule(CurrentConfig& current, const Rule& candidate) {
  return current.Edit([&](QuillonConfig& config) { return DeleteRule(config, candidate, current.Path()); });
}

}  // namespace quillon::config
