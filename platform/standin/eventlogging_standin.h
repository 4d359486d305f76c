// The classic event-logging stand-in: EventLoggingApi served from the SQLite event store that the
// Windows Event Log stand-in reads, with a registry and message files of its own.
//
// Logs are the store's channels. OpenEventLog of a name the store does not know opens Application,
// as the system does. Each stored event becomes one EVENTLOGRECORD (EncodeEventLogRecord): source
// = the provider's event source name (else its name), EventID = qualifiers << 16 | id, category =
// task, both times = the creation time in whole seconds, strings = the texts of EventData (or of
// UserData's first element), data = the bytes of an EventData/Binary element given in hex. The event
// type follows from the level and the audit keywords: audit failure 16, audit success 8, levels 1
// and 2 give Error (1), level 3 Warning (2), anything else Information (4).
//
// A handle whose next record was removed (the log was cleared under it) fails its reads with
// ERROR_EVENTLOG_FILE_CHANGED until it is reopened. Change notifications come from an inotify watch
// on the store's change marker, which every writer touches after a commit.
//
// The registry holds keys and string values in two tables of the same database; `RegisterEventSource`
// writes "SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>" with its "EventMessageFile".
// Environment references are expanded from the process environment, or from an injected lookup.
//
// Message files are text files of our own (see ParseMessageTable), loaded from the Linux path given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlogging.h"
#include "support/error.h"

namespace quillon::platform::standin {

inline constexpr std::string_view kEventLogSourcesKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr std::string_view kEventMessageFileValue = "EventMessageFile";

// The fields of one EVENTLOGRECORD, before encoding.
struct EventLogRecordFields {
  std::uint32_t record_number = 0;
  std::uint32_t time_generated = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t time_written = 0;
  std::uint32_t event_id = 0;  // qualifiers in the upper 16 bits
  std::uint16_t event_type = 0;
  std::uint16_t event_category = 0;
  std::string source_name;
  std::string computer_name;
  std::vector<std::uint8_t> user_sid;  // binary SID; empty for none
  std::vector<std::string> strings;
  std::vector<std::uint8_t> data;
};

// The record in the system's byte layout: the 56-byte fixed part, the source and computer names as
// zero-terminated UTF-16LE, padding to a 4-byte boundary, the SID, the strings (each zero-terminated
// UTF-16LE), the data, padding to a 4-byte boundary, and the length once more. Without a SID,
// UserSidOffset points where it would be and UserSidLength is 0.
std::vector<std::byte> EncodeEventLogRecord(const EventLogRecordFields& fields);

// The message table of a message file:
//
//   # quillon message table
//   1000     The service %1 entered the %2 state.%n
//   0xC0000409 Faulting application %1.
//
// The first line must be the header above. Every other line is empty, a comment starting with '#',
// or a message: its id (decimal or 0x-hexadecimal, the full 32-bit message id) and, after blanks,
// its text to the end of the line. Texts use the system's inserts: %1..%99 (optionally with !s!),
// %n line break, %t tab, %r carriage return, %0 end without more output, %% %. %! and "% ".
using MessageTable = std::map<std::uint32_t, std::string>;
Result<MessageTable> ParseMessageTable(std::string_view text);
std::string MessageTableText(const MessageTable& table);
Status WriteMessageFile(const std::filesystem::path& path, const MessageTable& table);

// Formats `message_template` the way FormatMessage does with an argument array of texts. Fails with
// ERROR_INVALID_PARAMETER for an insert beyond `arguments` or an unsupported !format!.
Result<std::u16string> ExpandMessage(std::u16string_view message_template,
                                     const std::function<Result<std::u16string>(std::size_t index)>& argument,
                                     std::size_t argument_count, bool ignore_inserts);

// Writes the registry key of an event source with its "EventMessageFile" value (REG_EXPAND_SZ),
// replacing an earlier registration. Without `message_files` the key is made without that value.
Status RegisterEventSource(const std::filesystem::path& store_path, std::string_view log_name,
                           std::string_view source_name, std::optional<std::string> message_files);

class StandinEventLoggingApi : public EventLoggingApi {
 public:
  // An environment variable's value; nullopt when undefined.
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Opens the store at `store_path` (creating it when needed). Without `environment` the process
  // environment is used.
  static Result<std::shared_ptr<StandinEventLoggingApi>> Open(const std::filesystem::path& store_path,
                                                              EnvironmentLookup environment = {});
  ~StandinEventLoggingApi() override;

  Result<EventLogHandle> OpenEventLog(std::string_view server, std::string_view log_name) override;
  Result<std::uint32_t> ReadEventLog(EventLogHandle log, std::uint32_t flags, std::uint32_t record_offset,
                                     std::span<std::byte> buffer) override;
  Result<std::uint32_t> GetNumberOfEventLogRecords(EventLogHandle log) override;
  Result<std::uint32_t> GetOldestEventLogRecord(EventLogHandle log) override;
  Status NotifyChangeEventLog(EventLogHandle log, std::function<void()> on_change) override;
  Status CloseEventLog(EventLogHandle log) override;

  Result<ModuleHandle> LoadLibraryEx(std::string_view path, std::uint32_t flags) override;
  Status FreeLibrary(ModuleHandle module) override;
  Result<std::uint32_t> FormatMessage(std::uint32_t flags, ModuleHandle module, std::uint32_t message_id,
                                      std::uint32_t language_id, std::span<std::byte> buffer,
                                      std::span<const std::uintptr_t> arguments) override;

  Result<RegistryKeyHandle> OpenLocalMachineKey(std::string_view subkey) override;
  Result<std::string> QueryStringValue(RegistryKeyHandle key, std::string_view name) override;
  Status CloseKey(RegistryKeyHandle key) override;
  Result<std::string> ExpandEnvironmentStrings(std::string_view text) override;

  // Faults for tests: the next `times` reads of any handle on the log fail with `code` (such as
  // ERROR_EVENTLOG_FILE_CHANGED or ERROR_EVENTLOG_FILE_CORRUPT).
  void InjectReadFailure(std::string_view log_name, std::uint32_t code, std::uint32_t times = 1);

  // Handles of every kind not yet released.
  std::size_t OpenHandleCount() const;
  const std::filesystem::path& StorePath() const;

  struct Impl;

 private:
  explicit StandinEventLoggingApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's stand-in over EventStore::DefaultPath().
Result<std::shared_ptr<EventLoggingApi>> LoadStandinEventLoggingApi();

}  // namespace quillon::platform::standin
