/*
 * Chooses and creates the event log reader that a configuration asks for, and turns configuration
 * trees into checked settings. Registration comes first: the available APIs are entered in a
 * registry with a priority and a producer function. New then reads just the common settings, picks
 * a producer by name or by priority, and hands it the whole tree, which the producer reads again
 * for its own settings. The Prepare functions do that second reading, and for the Windows Event
 * Log they also build the query. Failures travel back as Result or Status, except a priority
 * clash, which ends the process.
 */
#include "eventlog/factory.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "eventlog/event_logging.h"
#include "eventlog/query.h"
#include "eventlog/win_event_log.h"
#include "platform/eventlogging.h"
#include "platform/wevt_api.h"

namespace quillon::eventlog {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 can become.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Status OneError(std::string text) {
  return Fail(JoinErrors({Error(std::move(text))}));
}

}  // namespace

void ConfigCommon::Fields(ConfigUnpacker& unpacker) {
  unpacker.Field("api", API);
  unpacker.Field("name", Name);
}

// Priority is the unique key, not the name. A second registration with the same priority aborts
// the process instead of replacing the first or returning an error.
void ApiRegistry::Register(std::string api_name, int priority, EventLogProducer producer) {
  if (auto taken = apis_.find(priority); taken != apis_.end()) {
    std::string message = fmt::format("{} API is already registered with priority {}. Cannot register {}",
                                      taken->second.apiName, priority, api_name);
    std::fprintf(stderr, "%s\n", message.c_str());
    // abort need not flush open streams, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
  }
  apis_.emplace(priority, eventLogInfo{std::move(api_name), priority, std::move(producer)});
}

Result<std::unique_ptr<EventLog>> ApiRegistry::New(const ConfigTree& tree) const {
  if (apis_.empty()) return Fail("No event log API is available on this system");
  ConfigCommon common;
  // The tree may hold API-specific keys that ConfigCommon has no field for, so no key list is
  // passed here; the Prepare functions pass theirs.
  if (auto status = readConfig(tree, common, std::nullopt); !status) return Fail(std::move(status.error()));

  // A named API is binding: if it is not registered, the call fails rather than falling back to
  // another one.
  if (!common.API.empty()) {
    for (const auto& [priority, info] : apis_) {
      Debug(fmt::format("Checking {}", info.apiName));
      if (EqualIgnoringCase(info.apiName, common.API)) {
        Debug(fmt::format("Using {} API for event log {}", info.apiName, common.Name));
        return info.producer(tree);
      }
    }
    return Fail(fmt::format("{} API is not available", common.API));
  }
  const eventLogInfo& preferred = apis_.begin()->second;
  Debug(fmt::format("Using highest priority API, {}, for event log {}", preferred.apiName, common.Name));
  // There is no second choice: if this producer fails, its error goes to the caller and the other
  // APIs are not tried.
  return preferred.producer(tree);
}

// Names come in the registry's priority order, so the first is the one New uses when the
// configuration names no API.
std::vector<std::string> ApiRegistry::Names() const {
  std::vector<std::string> names;
  for (const auto& [priority, info] : apis_) names.push_back(info.apiName);
  return names;
}

ApiRegistry& Apis() {
  // Built on the first call, so registration works even from static initializers in other source
  // files.
  static ApiRegistry registry;
  return registry;
}

void Register(std::string api_name, int priority, EventLogProducer producer) {
  Apis().Register(std::move(api_name), priority, std::move(producer));
}

Result<std::unique_ptr<EventLog>> New(const ConfigTree& tree) {
  return Apis().New(tree);
}

// Runs the operation at most twice. The handler sees the first error and decides by its own
// success whether a second attempt is made. If the handler or the second attempt fails, the caller
// still gets the first error, and the later one is dropped.
Status retry(const std::function<Status()>& operation, const std::function<Status(const Error&)>& handler) {
  Status first = operation();
  if (first) return first;
  if (!handler(first.error())) return first;
  if (operation()) return Ok();
  return first;
}

void QueryConfig::Fields(ConfigUnpacker& unpacker) {
  unpacker.Field("ignore_older", IgnoreOlder);
  unpacker.Field("record_id", RecordID);
  unpacker.Field("event_id", EventID);
  unpacker.Field("level", Level);
  unpacker.Field("provider", Provider);
}

void WinEventLogConfig::Fields(ConfigUnpacker& unpacker) {
  ConfigCommon::Fields(unpacker);
  unpacker.Field("batch_read_size", BatchReadSize);
  unpacker.Field("include_xml", IncludeXML);
  unpacker.Field("forwarded", Forwarded);
  // Uses the same unpacker, so the query keys sit beside "name" in the configuration, not in a
  // nested section.
  SimpleQuery.Fields(unpacker);
}

Status WinEventLogConfig::Validate() const {
  if (Name.empty()) return OneError("event log is missing a 'name'");
  return Ok();
}

bool WinEventLogConfig::KeepsOwnRendering() const {
  // An explicit setting wins in both directions: false turns this off even for the log named
  // ForwardedEvents.
  if (Forwarded) return *Forwarded;
  return Name == "ForwardedEvents";
}

Result<WinEventLogSetup> PrepareWinEventLog(const ConfigTree& tree) {
  WinEventLogSetup setup;
  if (auto status = readConfig(tree, setup.config, kWinEventLogKeys); !status)
    return Fail(std::move(status.error()));
  std::vector<std::string>& providers = setup.config.SimpleQuery.Provider;
  // A rule without a source hands over one empty provider name, which means "all providers".
  if (!providers.empty() && providers.front().empty()) providers.clear();

  // Refers to the same object whose provider list was just adjusted, so that step must stay ahead
  // of Build. RecordID is not part of the query; it remains available in setup.config.
  const QueryConfig& settings = setup.config.SimpleQuery;
  auto query = Build(Query{.Log = setup.config.Name,
                           .IgnoreOlder = settings.IgnoreOlder,
                           .EventID = settings.EventID,
                           .Level = settings.Level,
                           .Provider = settings.Provider});
  if (!query) return Fail(std::move(query.error()));
  setup.query = *std::move(query);
  return setup;
}

void EventLoggingConfig::Fields(ConfigUnpacker& unpacker) {
  ConfigCommon::Fields(unpacker);
  unpacker.Field("ignore_older", IgnoreOlder);
  unpacker.Field("record_id", RecordID);
  unpacker.Field("read_buffer_size", ReadBufferSize);
  unpacker.Field("format_buffer_size", FormatBufferSize);
}

Status EventLoggingConfig::Validate() const {
  // Errors are collected instead of returned at the first, so a missing name and two oversized
  // buffers are reported together.
  ErrorList errors;
  if (Name.empty()) errors.Add(Error("event log is missing a 'name'"));
  if (ReadBufferSize > kMaxReadBufferSize) {
    errors.Add(Error(fmt::format("'read_buffer_size' must be less than {} bytes", kMaxReadBufferSize)));
  }
  if (FormatBufferSize > kMaxFormatBufferSize) {
    errors.Add(Error(fmt::format("'format_buffer_size' must be less than {} bytes", kMaxFormatBufferSize)));
  }
  return errors.ToStatus();
}

Result<EventLoggingConfig> PrepareEventLogging(const ConfigTree& tree) {
  EventLoggingConfig config;
  if (auto status = readConfig(tree, config, kEventLoggingKeys); !status)
    return Fail(std::move(status.error()));
  return config;
}

Result<std::unique_ptr<EventLog>> newWinEventLog(const ConfigTree& tree) {
  auto reader = newWinEventLog(tree, WinEventLogEnv{});
  if (!reader) return Fail(std::move(reader.error()));
  return std::unique_ptr<EventLog>(*std::move(reader));
}

Result<std::unique_ptr<EventLog>> newEventLogging(const ConfigTree& tree) {
  auto reader = newEventLogging(tree, EventLoggingEnv{});
  if (!reader) return Fail(std::move(reader.error()));
  return std::unique_ptr<EventLog>(*std::move(reader));
}

ApiPresence DetectApis() {
  return ApiPresence{.winEventLog = platform::WevtApiAvailable(),
                     .eventLogging = platform::EventLoggingApiAvailable()};
}

void RegisterAvailableApis(ApiRegistry& registry) {
  RegisterAvailableApis(registry, DetectApis());
}

// Must run only once per registry: a repeat would find the priorities taken and abort. With
// neither API present nothing is registered, and New then reports that no API is available.
void RegisterAvailableApis(ApiRegistry& registry, const ApiPresence& presence) {
  if (presence.winEventLog) {
    // newWinEventLog is overloaded, so its bare name would be ambiguous as a producer; the lambda
    // selects the version taking only the tree.
    registry.Register(std::string(kWinEventLogAPI), kWinEventLogPriority,
                      [](const ConfigTree& tree) { return newWinEventLog(tree); });
  }
  if (presence.eventLogging) {
    registry.Register(std::string(kEventLoggingAPI), kEventLoggingPriority,
                      [](const ConfigTree& tree) { return newEventLogging(tree); });
  }
}

}  // namespace quillon::eventlog
