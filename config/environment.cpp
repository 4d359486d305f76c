/*
 * Overrides settings with values from an injected lookup function and then fills in the routes
 * that are still empty. ApplyEnvironment hands a Binder one name suffix and one target field at a
 * time; the Binder looks the variable up, parses the text for the field's type and assigns the
 * result. Parse failures go into an error list shared with the Binder, so one bad value does not
 * stop the remaining settings from being applied.
 */
#include "config/environment.h"

#include <charconv>
#include <cstdlib>

#include "config/config.h"

namespace quillon::config {
namespace {

// Accepts the whole text or nothing: "12x" fails because parsing stops before the end, and a
// number outside the 64-bit range fails through the error code.
Result<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but no plus sign, so "+5" is parsed from the "5" on. A lone
  // "+" leaves an empty range and is refused.
  if (!text.empty() && text.front() == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) {
    return Fail("invalid integer \"" + std::string(text) + "\"");
  }
  return value;
}

Result<bool> ParseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return Fail("invalid boolean \"" + std::string(text) + "\"");
}

// Keeps references to the lookup function and the error list, so both must outlive it.
class Binder {
 public:
  Binder(const Environment& environment, std::vector<Error>& errors)
      : environment_(environment), errors_(errors) {}

  // The variable's value when it is set and not empty.
  std::optional<std::string> Lookup(std::string_view suffix) const {
    // An empty std::function throws when called; without this test a missing lookup would not
    // simply mean that no variable is set.
    if (!environment_) return std::nullopt;
    auto value = environment_(std::string(kEnvironmentPrefix) + std::string(suffix));
    if (!value || value->empty()) return std::nullopt;
    return value;
  }

  void Text(std::string_view suffix, std::string& target) const {
    if (auto value = Lookup(suffix)) target = *value;
  }

  void Integer(std::string_view suffix, std::int64_t& target) const {
    auto value = Lookup(suffix);
    if (!value) return;
    auto number = ParseInteger(*value);
    if (!number) return Report(suffix, number.error());
    // Assigned only after the parse succeeded, which is what keeps the file's value when the
    // variable is unreadable.
    target = *number;
  }

  void Boolean(std::string_view suffix, bool& target) const {
    auto value = Lookup(suffix);
    if (!value) return;
    auto flag = ParseBoolean(*value);
    if (!flag) return Report(suffix, flag.error());
    target = *flag;
  }

  void Rules(std::string_view suffix, std::optional<std::vector<Rule>>& target) const {
    auto value = Lookup(suffix);
    if (!value) return;
    auto rules = ParseRules(*value);
    if (!rules) return Report(suffix, rules.error());
    // The variable's rules replace the file's list as a whole; the two are not merged.
    target = std::move(*rules);
  }

 private:
  void Report(std::string_view suffix, const Error& error) const {
    errors_.push_back(Error::Wrap(std::string(kEnvironmentPrefix) + std::string(suffix), error));
  }

  const Environment& environment_;
  std::vector<Error>& errors_;
};

void DefaultWhenEmpty(std::string& route, const char* fallback) {
  if (route.empty()) route = fallback;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string first because std::getenv needs a terminating null, which a
    // string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::vector<Error> ApplyEnvironment(QuillonConfig& config, const Environment& environment) {
  std::vector<Error> errors;
  Binder bind(environment, errors);
  bind.Text("PLUGINPATH_SHUTDOWN", config.pluginPath.shutdown);
  bind.Text("PLUGINPATH_RELOAD", config.pluginPath.reload);
  bind.Text("PLUGINPATH_ADDRULE", config.pluginPath.addRule);
  bind.Text("PLUGINPATH_DELETERULE", config.pluginPath.deleteRule);
  bind.Text("AGENTPATH_DATA", config.agentPath.data);
  bind.Text("RSYSLOGFILEPATH", config.rSyslogFilePath);
  bind.Integer("MAXLOGFILESIZEINMB", config.maxLogFileSizeInMB);
  bind.Integer("OLDLOGFILETOKEEP", config.oldLogFileToKeep);
  bind.Text("GLOBALFETCHTIME", config.globalFetchTime);
  bind.Rules("RULES", config.rules);
  bind.Integer("FLUSHINTERVAL", config.flushInterval);
  bind.Text("SHUTDOWNTIMEOUT", config.shutdownTimeout);
  bind.Integer("TIMECHECK", config.timeCheck);
  bind.Integer("MAXTIME", config.maxTime);
  bind.Integer("MAXMESSAGELENGTH", config.maxMessageLength);
  bind.Boolean("ENABLESECDESCONNAMEDPIPE", config.EnableSecDescOnNamedPipe);
  bind.Text("MINSLEEPSTARTUPINSECONDS", config.minSleepStartupInSeconds);
  bind.Text("MAXSLEEPSTARTUPINSECONDS", config.maxSleepStartupInSeconds);

  // The defaults are filled in whether or not a variable was reported above. A route left empty by
  // the file and by its variable ends up with its default.
  DefaultWhenEmpty(config.pluginPath.shutdown, kDefaultShutdownRoute);
  DefaultWhenEmpty(config.pluginPath.reload, kDefaultReloadRoute);
  DefaultWhenEmpty(config.pluginPath.addRule, kDefaultAddRuleRoute);
  DefaultWhenEmpty(config.pluginPath.deleteRule, kDefaultDeleteRuleRoute);
  DefaultWhenEmpty(config.agentPath.data, kDefaultAgentDataRoute);
  return errors;
}

}  // namespace quillon::config
