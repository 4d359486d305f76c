// The legacy event logging reader: one classic event log read through the older event-logging
// interface, for systems without the Windows Event Log API. Read fetches raw EVENTLOGRECORDs into a
// large reused buffer, decodes each, formats its message from the message files its source has
// registered, and returns the records. It has no query: the processor checks each event against the
// rule. It starts behind "record_id" when the log holds that record; without one it keeps only the
// records created within "ignore_older" of the moment it was opened.
//
// An idle log costs nothing: the Read after one that found the end of the log waits for the log's
// change notification (or, should that be missed, for a poll interval) before it reads again. Close
// wakes such a wait.
#pragma once

#include <array>
#include <optional>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/diagnostics.h"
#include "eventlog/event.h"
#include "eventlog/factory.h"
#include "eventlog/message_files_cache.h"
#include "platform/accounts.h"
#include "platform/eventlogging.h"
#include "eventlog/undecodable.h"
#include "support/clock.h"
#include "support/context.h"

namespace quillon::eventlog {

// The most insertion strings a record hands to message formatting.
inline constexpr std::size_t kMaxInsertStrings = 99;
// How long an idle reader waits for a change notification before it looks at the log again.
inline constexpr std::chrono::seconds kIdlePollInterval{2};

// The name of an EVENTLOGRECORD event type: 0 "Success", 1 "Error", 2 "Warning", 4 "Information",
// 8 "Audit Success", 16 "Audit Failure"; empty for any other value.
std::string_view EventTypeName(std::uint16_t eventType);

// The fields of one EVENTLOGRECORD, in the order of the structure, and the texts and SID decoded
// from behind its fixed part.
struct eventLogRecord {
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;  // the signature
  std::uint32_t recordNumber = 0;
  std::uint32_t timeGenerated = 0;
  std::uint32_t timeWritten = 0;
  std::uint32_t eventID = 0;
  std::uint16_t eventType = 0;
  std::uint16_t numStrings = 0;
  std::uint16_t eventCategory = 0;
  std::uint16_t reservedFlags = 0;
  std::uint32_t closingRecordNumber = 0;
  std::uint32_t stringOffset = 0;
  std::uint32_t userSidLength = 0;
  std::uint32_t userSidOffset = 0;
  std::uint32_t dataLength = 0;
  std::uint32_t dataOffset = 0;
  std::string sourceName;
  std::string computerName;
  std::vector<std::uint8_t> userSid;
};

// Every field with its name, for error texts.
std::string FormatFields(const eventLogRecord& record);

// The insertion strings of one record, reused from record to record. `pointers` is what message
// formatting reads: entry k holds the address of the zero-terminated UTF-16 text of insertion k + 1
// (inside the record bytes), and every entry the record does not fill holds the address of the
// constant text "(null)", so a message that refers to more strings than the record has shows
// "(null)" there.
class StringInserts {
 public:
  StringInserts();
  StringInserts(const StringInserts&) = delete;
  StringInserts& operator=(const StringInserts&) = delete;

  // Points every used entry back at "(null)" and forgets the texts.
  void clear();
  std::span<const std::uintptr_t> address() const { return pointers; }

  std::array<std::uintptr_t, kMaxInsertStrings> pointers;
  std::vector<std::string> inserts;  // the decoded texts, in order
  // Zero-terminated copies of texts the record leaves without a terminating zero.
  std::deque<std::u16string> owned;
};

// The address of the constant "(null)" text.
std::uintptr_t NullInsertAddress();

// Reads the record's `numStrings` strings, starting at its `stringOffset` in `recordBytes` (the
// record's own bytes), into `inserts`.
Status parseInsertStrings(const eventLogRecord& record, std::uint32_t numStrings,
                          std::span<const std::uint8_t> recordBytes, StringInserts& inserts);

// Formats the message of one record: the text, or an empty text for "no message and no error".
using RecordMessageFormatter = std::function<Result<std::string>(
    const std::string& sourceName, std::uint32_t eventID, StringInserts& inserts)>;

// Decodes the consecutive EVENTLOGRECORDs of `buffer` into events. A record that breaks the layout
// fails the whole buffer with a text naming the bad field. Without `formatter` no message is made;
// with it, formatting failures land in each event's RenderErr and RenderErrorCode. A record whose
// insertion strings cannot be read keeps its other fields, carries the reason in RenderErr and is
// reported to `undecodable` when given.
Result<std::vector<Event>> renderEvents(std::span<const std::uint8_t> buffer, StringInserts& inserts,
                                        const RecordMessageFormatter& formatter, Diagnostics& diagnostics,
                                        UndecodableEvents* undecodable = nullptr);

// The message files that `sourceName` of `eventLogName` registered, each loaded as data. Failures
// to find them are in MessageFiles::Err, failures of one file in its FileHandle::Err.
MessageFiles QueryEventMessageFiles(platform::EventLoggingApi& api, const std::string& eventLogName,
                                    const std::string& sourceName, Diagnostics& diagnostics);

// Formats message `eventID` with the insertion strings from every loaded file of `files`, in order;
// the last file that succeeds gives the text. ERROR_INSUFFICIENT_BUFFER ends the formatting at once.
// When no file gives a text: the error of `files` when no file failed; "The system cannot find
// message text ..." (with the last file's path) when the last failure was a missing message id;
// otherwise the loading error of the last file, and an empty text when that file loaded.
Result<std::string> formatMessage(platform::EventLoggingApi& api, const MessageFiles& files,
                                  std::uint32_t eventID, const StringInserts& inserts,
                                  std::span<std::byte> formatBuf);

// What a reader takes from its surroundings. Members left empty get the process's own.
struct EventLoggingEnv {
  std::shared_ptr<platform::EventLoggingApi> api;
  const platform::AccountLookup* accounts = nullptr;
  Clock* clock = nullptr;
  Diagnostics* diagnostics = nullptr;
  std::chrono::nanoseconds idlePollInterval = kIdlePollInterval;
  // Where records that cannot be decoded are reported (undecodable.h).
  logging::Log* log = nullptr;
  UndecodableWarnings* undecodableWarnings = nullptr;
};

class eventLogging final : public EventLog {
 public:
  eventLogging(EventLoggingConfig config, EventLoggingEnv env);
  ~eventLogging() override;
  eventLogging(const eventLogging&) = delete;
  eventLogging& operator=(const eventLogging&) = delete;

  // Opens the log and finds where to start: the record number of `state` (else the configured
  // record_id) when it lies inside the log (that record itself, already read, is skipped), else the
  // oldest record. Without a record to resume from, the age limit is measured from now.
  Status Open(const EventLogState& state) override;
  // The next batch. At the end of the log it returns an empty batch; the Read after that waits for
  // the log to change (or Close) first. A changed or corrupt log file is re-opened behind the last
  // record read. After Close it returns at once with an empty batch.
  Result<std::vector<Record>> Read() override;
  // Closes the log handle (at once, or as a running Read leaves) and wakes a waiting Read.
  Status Close() override;
  std::string Name() const override { return config_.Name; }
  std::uint64_t UndecodableCount() const override { return undecodable_.Count(); }
  // The oldest record when the log was opened.
  std::optional<std::uint64_t> OldestRecordNumber() override { return oldestAtOpen_; }

  // For tests and benchmarks.
  const EventLoggingConfig& Config() const { return config_; }
  std::uint32_t RecordNumber() const { return recordNumber_; }
  bool Seek() const { return seek_; }
  bool IgnoreFirst() const { return ignoreFirst_; }
  messageFilesCache& MessageFilesCache() { return *cache_; }
  // Formats one record's message as Read does.
  Result<std::string> FormatRecordMessage(const std::string& sourceName, std::uint32_t eventID,
                                          StringInserts& inserts);

 private:
  struct Waker;

  // Both under mutex_.
  Status openLocked(std::uint32_t recordNumber);
  Status releaseLocked();

  Status readOnce(std::uint32_t& bytesRead);
  Status reopen(const Error& failure);
  void waitForChange();

  EventLoggingConfig config_;
  std::string logPrefix_;
  std::shared_ptr<platform::EventLoggingApi> api_;
  const platform::AccountLookup& accounts_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  std::chrono::nanoseconds idlePollInterval_;
  UndecodableEvents undecodable_;

  // Used by the reading task alone.
  std::vector<std::byte> readBuf_;
  std::vector<std::byte> formatBuf_;
  StringInserts insertBuf_;
  std::unique_ptr<messageFilesCache> cache_;
  std::uint32_t recordNumber_ = 0;
  std::optional<SystemTime> createdSince_;  // records created before are dropped
  std::optional<std::uint64_t> oldestAtOpen_;
  bool seek_ = false;
  bool ignoreFirst_ = false;
  bool idle_ = false;  // the last read found the end of the log

  // Shared between the reading task and Close.
  std::mutex mutex_;
  platform::EventLogHandle handle_ = platform::kNoHandle;
  bool reading_ = false;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

// The reader for a configuration tree, with the given surroundings.
Result<std::unique_ptr<eventLogging>> newEventLogging(const ConfigTree& tree, EventLoggingEnv env);

}  // namespace quillon::eventlog
