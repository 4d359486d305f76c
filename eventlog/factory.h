// The event log reader interface, the registry of reader APIs, and the reader configurations.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/config_tree.h"
#include "eventlog/event.h"
#include "support/error.h"
#include "support/error_list.h"

namespace quillon::eventlog {

// One reader of one channel. The caller calls Open once, then Read repeatedly, then Close. Close may
// be called from another thread while Read waits for events, and wakes it. After a failed Read the
// caller may keep calling Read. One reading task uses a reader at a time.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Starts reading; `state` names the position to resume from (each reader says whether it uses it).
  virtual Status Open(const EventLogState& state) = 0;
  // The next batch of events; an empty batch without an error is a normal result.
  virtual Result<std::vector<Record>> Read() = 0;
  // Stops reading and releases the reader's system resources.
  virtual Status Close() = 0;
  // The channel the reader was created for.
  virtual std::string Name() const = 0;
  // How many events the reader read but could not decode and skipped (undecodable.h). Safe to call
  // from any thread while the reader runs.
  virtual std::uint64_t UndecodableCount() const { return 0; }
  // The oldest record the channel holds (0 when empty); none when the reader cannot tell.
  virtual std::optional<std::uint64_t> OldestRecordNumber() { return std::nullopt; }
};

using EventLogProducer = std::function<Result<std::unique_ptr<EventLog>>(const ConfigTree& tree)>;

// One registered reader API.
struct eventLogInfo {
  std::string apiName;
  int priority = 0;  // a smaller number is preferred
  EventLogProducer producer;
};

// The keys every reader shares.
struct ConfigCommon {
  std::string API;   // "api": the API to use; empty means the preferred one
  std::string Name;  // "name": the channel

  void Fields(ConfigUnpacker& unpacker);
};

// The reader APIs by priority. Filled while the process initializes, only read afterwards.
class ApiRegistry {
 public:
  using DebugLog = std::function<void(const std::string& line)>;

  // Adds an API under `priority`. A second API under a taken priority is a programming error: the
  // process stops with "<name> API is already registered with priority <n>. Cannot register <name>".
  void Register(std::string api_name, int priority, EventLogProducer producer);

  // Creates a reader for the configuration tree: the API named by its "api" key (any case), or the
  // API with the smallest priority number when the key is empty.
  Result<std::unique_ptr<EventLog>> New(const ConfigTree& tree) const;

  // Where the factory's debug lines go; none by default.
  void SetDebugLog(DebugLog log) { debug_ = std::move(log); }

  bool Empty() const { return apis_.empty(); }
  // The registered API names, preferred first.
  std::vector<std::string> Names() const;

 private:
  void Debug(const std::string& line) const {
    if (debug_) debug_(line);
  }

  std::map<int, eventLogInfo> apis_;
  DebugLog debug_;
};

// The process-wide registry and the operations on it.
ApiRegistry& Apis();
void Register(std::string api_name, int priority, EventLogProducer producer);
Result<std::unique_ptr<EventLog>> New(const ConfigTree& tree);

// Unpacks `tree` into `record` and checks it: an unpacking failure is returned alone, as "Failed
// unpacking config. <cause>"; otherwise every top-level key (lower-cased) missing from `valid_keys`
// is an error "Invalid event log key '<key>' found. Valid keys are <sorted keys>", and the record's
// validation adds its error. Several errors come back as one error list. Without `valid_keys` no key
// is checked.
template <Unpackable T>
Status readConfig(const ConfigTree& tree, T& record, std::optional<std::vector<std::string>> valid_keys);

// Runs `operation`; when it fails, hands the error to `handler` and, when the handler succeeds, runs
// the operation once more. The result is success when either run succeeded, else the first error.
Status retry(const std::function<Status()>& operation, const std::function<Status(const Error&)>& handler);

// The query settings of the Windows Event Log reader, at the same level of the tree as its own keys.
struct QueryConfig {
  std::chrono::nanoseconds IgnoreOlder{0};  // "ignore_older"
  std::uint64_t RecordID = 0;               // "record_id": start after this record; 0 for none
  std::string EventID;                      // "event_id"
  std::string Level;                        // "level"
  std::vector<std::string> Provider;        // "provider"

  void Fields(ConfigUnpacker& unpacker);
};

// The configuration of the Windows Event Log reader.
struct WinEventLogConfig : ConfigCommon {
  int BatchReadSize = 100;        // "batch_read_size": most events fetched by one Read
  bool IncludeXML = false;        // "include_xml": keep each event's XML in Record::XML
  std::optional<bool> Forwarded;  // "forwarded": the events carry their rendered texts already
  QueryConfig SimpleQuery;

  void Fields(ConfigUnpacker& unpacker);
  Status Validate() const;
  // Whether the reader keeps the events' own rendering instead of rendering messages itself: as set
  // by "forwarded", else exactly for the channel "ForwardedEvents".
  bool KeepsOwnRendering() const;
};

inline const std::vector<std::string> kWinEventLogKeys = {
    "api",          "name",        "fields",   "fields_under_root", "tags",  "processors", "batch_read_size",
    "ignore_older", "include_xml", "event_id", "forwarded",         "level", "provider",   "record_id"};

// A Windows Event Log reader's configuration and query, as its constructor prepares them.
struct WinEventLogSetup {
  WinEventLogConfig config;
  std::string query;
};

// Reads and validates the configuration (defaults applied), drops a provider list whose first entry
// is empty, and builds the query for the channel.
Result<WinEventLogSetup> PrepareWinEventLog(const ConfigTree& tree);

// The configuration of the legacy event logging reader.
struct EventLoggingConfig : ConfigCommon {
  static constexpr std::uint32_t kMaxReadBufferSize = 524287;
  static constexpr std::uint32_t kMaxFormatBufferSize = 65536;

  std::chrono::nanoseconds IgnoreOlder{0};                // "ignore_older"
  // "record_id": start after this record when the log holds it; 0 for none.
  std::uint64_t RecordID = 0;
  std::uint32_t ReadBufferSize = kMaxReadBufferSize;      // "read_buffer_size", bytes
  std::uint32_t FormatBufferSize = kMaxFormatBufferSize;  // "format_buffer_size", bytes

  void Fields(ConfigUnpacker& unpacker);
  Status Validate() const;
};

inline const std::vector<std::string> kEventLoggingKeys = {
    "api",          "name",             "fields",             "fields_under_root", "tags", "processors",
    "ignore_older", "read_buffer_size", "format_buffer_size", "record_id"};

// Reads and validates the legacy reader's configuration (defaults applied).
Result<EventLoggingConfig> PrepareEventLogging(const ConfigTree& tree);

// The API names and their priorities.
inline constexpr std::string_view kWinEventLogAPI = "wineventlog";
inline constexpr int kWinEventLogPriority = 0;
inline constexpr std::string_view kEventLoggingAPI = "eventlogging";
inline constexpr int kEventLoggingPriority = 1;

// The Windows Event Log reader (eventlog/win_event_log.h) on the process's event log API.
Result<std::unique_ptr<EventLog>> newWinEventLog(const ConfigTree& tree);
// The legacy event logging reader (eventlog/event_logging.h) on the process's event-logging API.
Result<std::unique_ptr<EventLog>> newEventLogging(const ConfigTree& tree);

// Which reader APIs the system has.
struct ApiPresence {
  bool winEventLog = false;   // the Windows Event Log API can be loaded
  bool eventLogging = false;  // the classic event-logging API can be loaded
};
// The platform's presence checks.
ApiPresence DetectApis();

// Registers the reader APIs that `presence` names: the Windows Event Log reader under priority 0 and
// the legacy event logging reader under priority 1. Without `presence` the platform is asked.
void RegisterAvailableApis(ApiRegistry& registry);
void RegisterAvailableApis(ApiRegistry& registry, const ApiPresence& presence);

template <Unpackable T>
Status readConfig(const ConfigTree& tree, T& record, std::optional<std::vector<std::string>> valid_keys) {
  if (auto unpacked = tree.Unpack(record); !unpacked) {
    return Fail("Failed unpacking config. " + unpacked.error().Text());
  }
  ErrorList errors;
  if (valid_keys) {
    std::sort(valid_keys->begin(), valid_keys->end());
    std::string listed;
    for (const std::string& key : *valid_keys) listed += (listed.empty() ? "" : ", ") + key;
    for (const auto& [key, value] : tree.Entries()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!std::binary_search(valid_keys->begin(), valid_keys->end(), lower)) {
        errors.Add(Error("Invalid event log key '" + lower + "' found. Valid keys are " + listed));
      }
    }
  }
  if constexpr (requires(const T& r) {
                  { r.Validate() } -> std::same_as<Status>;
                }) {
    if (auto valid = record.Validate(); !valid) errors.Add(valid.error());
  }
  return errors.ToStatus();
}

}  // namespace quillon::eventlog
