// The environment step of reading the configuration.
//
// Every setting of the file has a variable named "QLN_" and its upper-cased key path, nested keys
// joined by "_" ("QLN_PLUGINPATH_SHUTDOWN", "QLN_TIMECHECK", ...; the log level has none). A variable
// that is set and not empty overrides the file's value; after that, each of the five routes that is
// still empty takes its default route. A variable whose value cannot be read as its setting's type
// is reported and left out; the file's value stays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon::config {

struct QuillonConfig;

// Where the step looks up variables. The default reads the process environment; tests pass a table.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment ProcessEnvironment();

inline constexpr const char* kEnvironmentPrefix = "QLN_";
inline constexpr const char* kDefaultShutdownRoute = "/eventlog/shutdown";
inline constexpr const char* kDefaultReloadRoute = "/eventlog/config/refresh";
inline constexpr const char* kDefaultAddRuleRoute = "/eventlog/add_rule";
inline constexpr const char* kDefaultDeleteRuleRoute = "/eventlog/delete_rule";
inline constexpr const char* kDefaultAgentDataRoute = "/eventlog/data";

// Applies the variables and the route defaults to `config`. Returns one error per variable that was
// set but could not be read (those variables change nothing).
std::vector<Error> ApplyEnvironment(QuillonConfig& config, const Environment& environment);

}  // namespace quillon::config
