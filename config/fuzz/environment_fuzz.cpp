// Fuzz target: the environment step. The input is lines of NAME=VALUE ("QLN_" is put in front of a name
// without it). After the step every route is set, the step changes nothing when run again, and the
// configuration it makes is written and read back unchanged when every value is UTF-8 (the file is
// UTF-8; the system hands variables over as UTF-16, so no other text arrives there).
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/environment.h"
#include "support/fuzz/fuzz_support.h"

namespace {

bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  std::map<std::string, std::string, std::less<>> variables;
  for (std::string_view line : fuzz::Split(fuzz::Text(data, size), '\n', size + 1)) {
    auto parts = fuzz::Split(line, '=', 2);
    std::string name(parts[0]);
    if (!name.starts_with(config::kEnvironmentPrefix)) name.insert(0, config::kEnvironmentPrefix);
    variables[name] = parts.size() > 1 ? std::string(parts[1]) : std::string();
  }
  const config::Environment environment = [&variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };

  config::QuillonConfig applied;
  const std::vector<Error> errors = config::ApplyEnvironment(applied, environment);
  QUILLON_FUZZ_CHECK(errors.size() <= variables.size(), "more errors than variables");
  for (const std::string* route :
       {&applied.pluginPath.shutdown, &applied.pluginPath.reload, &applied.pluginPath.addRule,
        &applied.pluginPath.deleteRule, &applied.agentPath.data}) {
    QUILLON_FUZZ_CHECK(!route->empty(), "a route without its default");
  }

  config::QuillonConfig again = applied;
  config::ApplyEnvironment(again, environment);
  QUILLON_FUZZ_CHECK(again == applied, config::SerializeConfig(again));

  for (const auto& [name, value] : variables) {
    if (!IsUtf8(value)) return 0;
  }
  const std::string written = config::SerializeConfig(applied);
  auto reread = config::ParseConfig(written);
  QUILLON_FUZZ_CHECK(reread.has_value(), reread.error().Text() + "\n" + written);
  QUILLON_FUZZ_CHECK(*reread == applied, written);
  return 0;
}
