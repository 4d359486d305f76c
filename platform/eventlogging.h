// The classic event-logging interface as the legacy reader uses it: open a log by name, read raw
// EVENTLOGRECORD structures into a buffer, count them, find the oldest, learn of new writes; load an
// event source's message files as data and format a message from one with an argument array; read
// string values of the local machine's registry and expand environment references.
//
// One interface, Windows semantics in C++ types. Handles are opaque numbers (0 is no handle); each
// kind is released by its own close operation. Every failure is an Error whose system code is the
// Windows error number. Texts passed in are UTF-8; texts coming back from the log are UTF-16LE
// inside the caller's buffer, exactly as the system writes them.
//
// Implementations are safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/wevt_api.h"  // BufferTooSmall
#include "support/error.h"

namespace quillon::platform {

using EventLogHandle = std::uintptr_t;
using ModuleHandle = std::uintptr_t;
using RegistryKeyHandle = std::uintptr_t;
inline constexpr std::uintptr_t kNoHandle = 0;

// ReadEventLog flags: exactly one of sequential or seek, and exactly one of forwards or backwards.
inline constexpr std::uint32_t kEventLogSequentialRead = 0x0001;
inline constexpr std::uint32_t kEventLogSeekRead = 0x0002;
inline constexpr std::uint32_t kEventLogForwardsRead = 0x0004;
inline constexpr std::uint32_t kEventLogBackwardsRead = 0x0008;

// FormatMessage flags.
inline constexpr std::uint32_t kFormatMessageIgnoreInserts = 0x0200;
inline constexpr std::uint32_t kFormatMessageFromHModule = 0x0800;
inline constexpr std::uint32_t kFormatMessageArgumentArray = 0x2000;

// LoadLibraryEx flag: map the file for its resources only, never run it.
inline constexpr std::uint32_t kLoadLibraryAsDatafile = 0x00000002;

// Error numbers of this seam (beyond platform/win_errors.h).
inline constexpr std::uint32_t kErrorHandleEOF = 38;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorMrMidNotFound = 317;
inline constexpr std::uint32_t kErrorEventlogFileCorrupt = 1500;
inline constexpr std::uint32_t kErrorEventlogFileChanged = 1503;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;

// An Error for `code` with the system's text for it (also for the numbers of platform/win_errors.h).
Error EventLoggingError(std::uint32_t code);

// The EVENTLOGRECORD layout: a little-endian fixed part of 56 bytes, whose second field is this
// signature (the bytes "LfLe"), then the source and computer names, SID, strings, data, padding to
// a 4-byte boundary, and the record's length once more.
inline constexpr std::size_t kEventLogRecordFixedSize = 56;
inline constexpr std::uint32_t kEventLogSignature = 0x654C664C;

// EVENTLOGRECORD event types.
inline constexpr std::uint16_t kEventLogSuccess = 0x0000;
inline constexpr std::uint16_t kEventLogErrorType = 0x0001;
inline constexpr std::uint16_t kEventLogWarningType = 0x0002;
inline constexpr std::uint16_t kEventLogInformationType = 0x0004;
inline constexpr std::uint16_t kEventLogAuditSuccess = 0x0008;
inline constexpr std::uint16_t kEventLogAuditFailure = 0x0010;

class EventLoggingApi {
 public:
  virtual ~EventLoggingApi() = default;

  // ---- the event log ----

  // Opens the log `log_name` on the local computer (`server` empty).
  virtual Result<EventLogHandle> OpenEventLog(std::string_view server, std::string_view log_name) = 0;
  // Reads whole records into `buffer`, as many as fit, and returns the bytes written. A sequential
  // read goes on from where the handle's last read stopped (the oldest record of a fresh handle when
  // reading forwards); a seek read starts at `record_offset`. ERROR_HANDLE_EOF when there is nothing
  // more; ERROR_INSUFFICIENT_BUFFER with a BufferTooSmall detail (bytes) when the next record does
  // not fit, nothing written; ERROR_EVENTLOG_FILE_CHANGED once the log was cleared under the handle.
  virtual Result<std::uint32_t> ReadEventLog(EventLogHandle log, std::uint32_t flags,
                                             std::uint32_t record_offset, std::span<std::byte> buffer) = 0;
  virtual Result<std::uint32_t> GetNumberOfEventLogRecords(EventLogHandle log) = 0;
  // The number of the oldest record; 0 for an empty log.
  virtual Result<std::uint32_t> GetOldestEventLogRecord(EventLogHandle log) = 0;
  // Calls `on_change` (from a thread of the implementation) whenever a record is written to the log
  // of `log`, until the handle is closed. No call starts after CloseEventLog has returned.
  virtual Status NotifyChangeEventLog(EventLogHandle log, std::function<void()> on_change) = 0;
  virtual Status CloseEventLog(EventLogHandle log) = 0;

  // ---- message files ----

  // Loads the file at `path` (flags kLoadLibraryAsDatafile) for its message table.
  virtual Result<ModuleHandle> LoadLibraryEx(std::string_view path, std::uint32_t flags) = 0;
  virtual Status FreeLibrary(ModuleHandle module) = 0;
  // Formats message `message_id` of `module` into `buffer` (capacity buffer.size() / 2 UTF-16 units)
  // and returns the units written, not counting the terminating zero unit that follows them. With
  // kFormatMessageArgumentArray each insertion %k reads `arguments[k - 1]`, the address of a
  // zero-terminated UTF-16 string. ERROR_MR_MID_NOT_FOUND for an id the module lacks,
  // ERROR_INSUFFICIENT_BUFFER when the text and its zero unit do not fit.
  virtual Result<std::uint32_t> FormatMessage(std::uint32_t flags, ModuleHandle module,
                                              std::uint32_t message_id, std::uint32_t language_id,
                                              std::span<std::byte> buffer,
                                              std::span<const std::uintptr_t> arguments) = 0;

  // ---- the registry of the local machine ----

  // Opens `subkey` of HKEY_LOCAL_MACHINE for reading values.
  virtual Result<RegistryKeyHandle> OpenLocalMachineKey(std::string_view subkey) = 0;
  // A REG_SZ or REG_EXPAND_SZ value, unexpanded. ERROR_FILE_NOT_FOUND when the key has no such value.
  virtual Result<std::string> QueryStringValue(RegistryKeyHandle key, std::string_view name) = 0;
  virtual Status CloseKey(RegistryKeyHandle key) = 0;
  // `text` with every %NAME% of a defined environment variable replaced by its value; references to
  // undefined variables stay as written.
  virtual Result<std::string> ExpandEnvironmentStrings(std::string_view text) = 0;
};

// The process's event-logging interface, loaded on first use. Fails when it is not present on this
// system (on this machine: when the event store cannot be opened).
Result<std::shared_ptr<EventLoggingApi>> LoadEventLoggingApi();

// The presence check: whether LoadEventLoggingApi succeeds.
bool EventLoggingApiAvailable();

}  // namespace quillon::platform
