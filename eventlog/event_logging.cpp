/*
 * Reads a classic Windows event log and returns its entries as records with message texts. Open
 * gets a handle and chooses the start; Read fetches raw records into a buffer, has renderEvents
 * decode them and format messages from the source's message files, then adds accounts and
 * positions. Those files are found through the registry and kept in a cache. mutex_ guards the
 * handle and the closed state, but Read works mostly outside it and sets reading_, so that Close
 * leaves the release to it. Open comes first, and calls of Read must not overlap, as they share
 * buffers and position.
 */
#include "eventlog/event_logging.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <utility>

#include "eventlog/account.h"
#include "eventlog/bytes.h"
#include "platform/win_errors.h"

namespace quillon::eventlog {
namespace {

constexpr std::string_view kEventLoggingAPIName = "eventlogging";
constexpr char16_t kNullText[] = u"(null)";
constexpr std::uint32_t kForwardsSequential =
    platform::kEventLogSequentialRead | platform::kEventLogForwardsRead;
// Seeking starts at the record number given as the offset; sequential reading goes on from where
// the handle stands and ignores the offset.
constexpr std::uint32_t kForwardsSeek = platform::kEventLogSeekRead | platform::kEventLogForwardsRead;
// The message text comes from a loaded module, and the inserts are passed as an array of
// addresses, not as a va_list.
constexpr std::uint32_t kFormatFlags =
    platform::kFormatMessageFromHModule | platform::kFormatMessageArgumentArray;

// Little-endian and free of alignment needs: 01 02 00 00 gives 513. The caller makes sure that
// four bytes lie behind `at`.
std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The zero-terminated UTF-16 text at the start of `bytes` and the offset behind its zero unit, or
// -1 when there is no zero unit (then all of `bytes` is the text; an odd last byte is not looked at).
UTF16String TextAt(std::span<const std::uint8_t> bytes) {
  // The scan goes by whole units, so the zero high byte of "A" (41 00) does not end the text. The
  // bytes 41 00 00 00 give "A" and the next offset 4.
  std::size_t end = 0;
  const std::size_t even = bytes.size() & ~std::size_t{1};
  while (end < even && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  auto text = UTF16BytesToString(bytes.first(end));
  // Text that cannot be converted becomes empty, but the offset is still found, so the strings
  // behind it can be read.
  UTF16String found{text ? std::move(text->text) : std::string(), -1};
  if (end < even) found.next_offset = static_cast<std::int64_t>(end + 2);
  return found;
}

// An error without a Windows code matches no code.
bool HasEventLoggingCode(const Error& error, std::uint32_t code) {
  return error.WindowsCode() == code;
}

bool IsValidUTF8(std::string_view text) {
  // The lead byte gives the length of a sequence: C3 A9 is one of two bytes, while a lone A9 is no
  // lead byte and gets length 0, which is refused.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80             ? 1
                         : (byte & 0xE0) == 0xC0 ? 2
                         : (byte & 0xF0) == 0xE0 ? 3
                         : (byte & 0xF8) == 0xF0 ? 4
                                                 : 0;
    // Leads C0 and C1 could only spell ASCII in two bytes, and leads above F4 lie beyond the last
    // code point. The length check also keeps the loop below inside the text.
    if (length == 0 || i + length > text.size() || (length == 2 && byte < 0xC2) ||
        (length == 4 && byte > 0xF4))
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string_view EventTypeName(std::uint16_t eventType) {
  switch (eventType) {
    case platform::kEventLogSuccess:
      return "Success";
    case platform::kEventLogErrorType:
      return "Error";
    case platform::kEventLogWarningType:
      return "Warning";
    case platform::kEventLogInformationType:
      return "Information";
    case platform::kEventLogAuditSuccess:
      return "Audit Success";
    case platform::kEventLogAuditFailure:
      return "Audit Failure";
    // An unknown type gives an empty name, and with it an empty Level in the event.
    default:
      return "";
  }
}

std::string FormatFields(const eventLogRecord& r) {
  std::string sid;
  // Two hex digits per byte, unseparated: the bytes 01 05 print as 0105.
  for (std::uint8_t b : r.userSid) sid += fmt::format("{:02x}", b);
  return fmt::format(
      "{{length:{} reserved:{} recordNumber:{} timeGenerated:{} timeWritten:{} eventID:{} eventType:{} "
      "numStrings:{} eventCategory:{} reservedFlags:{} closingRecordNumber:{} stringOffset:{} "
      "userSidLength:{} "
      "userSidOffset:{} dataLength:{} dataOffset:{} sourceName:{} computerName:{} userSid:[{}]}}",
      r.length, r.reserved, r.recordNumber, r.timeGenerated, r.timeWritten, r.eventID, r.eventType,
      r.numStrings, r.eventCategory, r.reservedFlags, r.closingRecordNumber, r.stringOffset, r.userSidLength,
      r.userSidOffset, r.dataLength, r.dataOffset, r.sourceName, r.computerName, sid);
}

// This address has two uses: a message that asks for more inserts than the record has prints
// "(null)" instead of following a stray pointer, and StringInserts::clear takes it as the mark of
// an unused entry. The array is static, so the address stays valid.
std::uintptr_t NullInsertAddress() {
  return reinterpret_cast<std::uintptr_t>(kNullText);
}

StringInserts::StringInserts() {
  pointers.fill(NullInsertAddress());
  inserts.reserve(kMaxInsertStrings);
}

void StringInserts::clear() {
  const std::uintptr_t null = NullInsertAddress();
  // Entries are filled from the first on, so the first "(null)" ends the used part.
  for (std::uintptr_t& entry : pointers) {
    if (entry == null) break;
    entry = null;
  }
  inserts.clear();
  // The entries that pointed into these copies were reset above.
  owned.clear();
}

// Collects the record's strings twice: as addresses for FormatMessage and as UTF-8 text for the
// event data. Most addresses point into recordBytes, so that buffer must stay unchanged until the
// message is formatted. After a failure the strings read so far remain until the next clear.
Status parseInsertStrings(const eventLogRecord& record, std::uint32_t numStrings,
                          std::span<const std::uint8_t> recordBytes, StringInserts& inserts) {
  inserts.clear();
  if (numStrings > kMaxInsertStrings) {
    return Fail(fmt::format("number of insert strings in the record ({}) is larger than the limit ({})",
                            numStrings, kMaxInsertStrings));
  }
  std::size_t offset = record.stringOffset;
  for (std::uint32_t i = 0; i < numStrings; ++i) {
    // An offset equal to the size passes and yields an empty string; only one beyond it fails.
    if (offset > recordBytes.size()) {
      return Fail(fmt::format("Failed reading string number {}, offset={}, len(buffer)={}, record={}", i + 1,
                              offset, recordBytes.size(), FormatFields(record)));
    }
    const std::span<const std::uint8_t> rest = recordBytes.subspan(offset);
    UTF16String text = TextAt(rest);
    if (text.next_offset < 0) {
      // No terminating zero inside the record: formatting gets a terminated copy, never bytes
      // beyond the record.
      std::u16string copy;
      // Whole units only: of five remaining bytes, the units at 0 and 2 are copied and the last
      // byte is left.
      for (std::size_t at = 0; at + 1 < rest.size(); at += 2)
        copy.push_back(static_cast<char16_t>(U16(rest, at)));
      inserts.owned.push_back(std::move(copy));
      // The address stays valid because a call makes one copy at most: the offset set below fails
      // the next string, so no further push_back can move this one.
      inserts.pointers[i] = reinterpret_cast<std::uintptr_t>(inserts.owned.back().c_str());
      // An unterminated text has used up the record. In one of 100 bytes the offset becomes 101,
      // which the check at the top of the loop refuses if another string is due.
      offset = recordBytes.size() + 1;
    } else {
      // The zero lies inside the record, so the text can be used where it is.
      inserts.pointers[i] = reinterpret_cast<std::uintptr_t>(rest.data());
      offset += static_cast<std::size_t>(text.next_offset);
    }
    inserts.inserts.push_back(std::move(text.text));
  }
  return Ok();
}

// Walks the records lying back to back: lengths of 100 and 120 in 220 bytes are read at offsets 0
// and 100. A damaged record layout fails the whole call and drops the events decoded before it.
// Bad insert strings or a failed message only set RenderErr on their event, which is still
// returned.
Result<std::vector<Event>> renderEvents(std::span<const std::uint8_t> buffer, StringInserts& inserts,
                                        const RecordMessageFormatter& formatter, Diagnostics& diagnostics,
                                        UndecodableEvents* undecodable) {
  std::vector<Event> events;
  std::size_t offset = 0;
  while (offset < buffer.size()) {
    const std::size_t remaining = buffer.size() - offset;
    if (remaining < 4) {
      return Fail(fmt::format("Buffer holds {} bytes behind its last record, too few for an EVENTLOGRECORD",
                              remaining));
    }
    eventLogRecord record;
    record.length = U32(buffer, offset);
    if (record.length > remaining) {
      return Fail(fmt::format("Decoded EVENTLOGRECORD length ({}) is greater than the buffer length ({})",
                              record.length, remaining));
    }
    // The signature is tested before the minimum length, so data that is no record at all is
    // reported as such. It needs eight bytes to be there.
    if (record.length >= 8) {
      record.reserved = U32(buffer, offset + 4);
      if (record.reserved != platform::kEventLogSignature) {
        return Fail(
            fmt::format("Buffer does not contain ELF_LOG_SIGNATURE. The data is invalid. Value is {:X}",
                        record.reserved));
      }
    }
    // A record shorter than its fixed part cannot be read (and a length of 0 would never advance).
    if (record.length < platform::kEventLogRecordFixedSize) {
      return Fail(
          fmt::format("Decoded EVENTLOGRECORD length ({}) is less than the size of its fixed part ({})",
                      record.length, platform::kEventLogRecordFixedSize));
    }
    // Reads from here on are bounded by this record, not the buffer. The last fixed field ends at
    // byte 56, which the length check above has to cover.
    const std::span<const std::uint8_t> bytes = buffer.subspan(offset, record.length);
    record.recordNumber = U32(bytes, 8);
    record.timeGenerated = U32(bytes, 12);
    record.timeWritten = U32(bytes, 16);
    record.eventID = U32(bytes, 20);
    record.eventType = U16(bytes, 24);
    record.numStrings = U16(bytes, 26);
    record.eventCategory = U16(bytes, 28);
    // Bytes 30 to 35 are skipped, so reservedFlags and closingRecordNumber are not taken from the
    // buffer.
    record.stringOffset = U32(bytes, 36);
    record.userSidLength = U32(bytes, 40);
    record.userSidOffset = U32(bytes, 44);
    record.dataLength = U32(bytes, 48);
    record.dataOffset = U32(bytes, 52);
    // The offset matters only when there are strings; without any, its value is not checked.
    if (record.numStrings > 0 && record.stringOffset > record.length) {
      return Fail(fmt::format("StringOffset value ({}) is invalid because it is greater than the Length ({})",
                              record.stringOffset, record.length));
    }
    if (record.userSidLength > 0 && record.userSidOffset > record.length) {
      return Fail(
          fmt::format("UserSidOffset value ({}) is invalid because it is greater than the Length ({})",
                      record.userSidOffset, record.length));
    }
    // The source name starts right behind the fixed part and the computer name right behind its
    // zero. "App" takes 8 bytes with the zero, so the computer name starts 8 bytes further on. If
    // the source name has no zero, the computer name stays empty.
    UTF16String source = TextAt(bytes.subspan(platform::kEventLogRecordFixedSize));
    record.sourceName = std::move(source.text);
    if (source.next_offset >= 0) {
      const std::size_t computerAt =
          platform::kEventLogRecordFixedSize + static_cast<std::size_t>(source.next_offset);
      record.computerName = TextAt(bytes.subspan(computerAt)).text;
    }

    Event& event = events.emplace_back();
    event.Provider.Name = record.sourceName;
    // The low half is the ID and the high half the qualifiers: 0x80000457 gives ID 1111 and
    // qualifiers 32768.
    event.EventIdentifier.ID = record.eventID & 0xFFFF;
    event.EventIdentifier.Qualifiers = static_cast<std::uint16_t>(record.eventID >> 16);
    event.LevelRaw = static_cast<std::uint8_t>(record.eventType & 0xFF);
    event.TaskRaw = record.eventCategory;
    // The log counts seconds since 1970, so times carry no fractions.
    event.TimeCreated.SystemTime = SystemTime(std::chrono::seconds(record.timeGenerated));
    event.RecordID = record.recordNumber;
    event.Computer = record.computerName;
    event.Level = std::string(EventTypeName(record.eventType));

    // A SID that reaches past the record cannot be converted, like any other bad SID.
    if (record.userSidLength > 0 &&
        std::uint64_t{record.userSidOffset} + record.userSidLength <= std::uint64_t{record.length}) {
      // The sum was taken in 64 bits because in 32 an offset of 100 and a length of 0xFFFFFFFF
      // would wrap to 99 and pass.
      const auto sid = bytes.subspan(record.userSidOffset, record.userSidLength);
      record.userSid.assign(sid.begin(), sid.end());
      if (auto text = platform::SidToString(sid)) event.User.Identifier = *std::move(text);
    }

    std::uint32_t numStrings = record.numStrings;
    if (numStrings > kMaxInsertStrings) {
      diagnostics.Warn("Record contains %d strings, more than the limit %d. Excess will be ignored.",
                       numStrings, kMaxInsertStrings);
      // Capped before the call below, which refuses a larger count outright and would lose the
      // strings that do fit.
      numStrings = kMaxInsertStrings;
    }
    if (auto parsed = parseInsertStrings(record, numStrings, bytes, inserts); !parsed) {
      event.RenderErr = parsed.error().Text();
      if (undecodable != nullptr) undecodable->Report(record.recordNumber, event.RenderErr);
    } else {
      std::size_t text_bytes = 0;
      for (const std::string& text : inserts.inserts) text_bytes += text.size();
      event.EventData.Pairs.Reserve(inserts.inserts.size(), text_bytes);
      // Insert strings are known by position only, hence the empty keys.
      for (const std::string& text : inserts.inserts) event.EventData.Pairs.Add("", text);
      if (formatter) {
        // The formatter gets the full 32-bit event ID, not the 16-bit one stored above, because
        // message files number their texts by the whole value. The inserts hold this record's
        // strings only until the next parse.
        auto message = formatter(record.sourceName, record.eventID, inserts);
        if (message) {
          event.Message = *std::move(message);
        } else {
          event.RenderErr = message.error().Text();
          // A failure without a Windows code leaves RenderErrorCode at 0.
          if (auto code = message.error().WindowsCode()) event.RenderErrorCode = *code;
        }
      }
    }
    offset += record.length;
  }
  return events;
}

// Problems are reported inside the result: its own Err when no list of paths could be had, a
// handle's Err when just that file failed to load. The caller takes over the loaded modules, which
// the reader's cache frees through its second callback.
MessageFiles QueryEventMessageFiles(platform::EventLoggingApi& api, const std::string& eventLogName,
                                    const std::string& sourceName, Diagnostics& diagnostics) {
  MessageFiles files;
  files.SourceName = sourceName;
  const std::string key =
      fmt::format("SYSTEM\\CurrentControlSet\\Services\\EventLog\\{}\\{}", eventLogName, sourceName);
  auto opened = api.OpenLocalMachineKey(key);
  if (!opened) {
    files.Err = Error(fmt::format("Failed to open HKLM\\{}", key));
    return files;
  }
  struct CloseKey {
    platform::EventLoggingApi& api;
    platform::RegistryKeyHandle handle;
    const std::string& key;
    Diagnostics& diagnostics;
    // Closes the key on each return below. A failed close is only logged, since the result does
    // not depend on it.
    ~CloseKey() {
      if (auto closed = api.CloseKey(handle); !closed)
        diagnostics.Warn("Failed to close registry key. key=%s err=%v", key, closed.error().Text());
    }
  } closeKey{api, *opened, key, diagnostics};

  auto value = api.QueryStringValue(*opened, "EventMessageFile");
  if (!value) {
    files.Err =
        Error(fmt::format("Failed querying EventMessageFile from HKLM\\{}. {}", key, value.error().Text()));
    return files;
  }
  // Such values usually hold variables, as in %SystemRoot%\System32\a.dll.
  auto expanded = api.ExpandEnvironmentStrings(*value);
  if (!expanded) {
    files.Err = Error(fmt::format("Failed to expand strings in '{}'. {}", *value, expanded.error().Text()));
    return files;
  }
  std::string_view paths = *expanded;
  // "a.dll;b.dll" is cut at 5 into "a.dll" and the rest "b.dll", which has no separator and ends
  // the loop. An empty value still makes one pass, with an empty path.
  while (true) {
    const std::size_t separator = paths.find(';');
    const std::string_view path = paths.substr(0, separator);
    if (!IsValidUTF8(path)) {
      diagnostics.Debug("Skipping message file path that is not valid text: %s", std::string(path));
    } else {
      FileHandle file{.File = std::string(path), .Handle = platform::kNoHandle, .Err = std::nullopt};
      // Loaded as data, the module serves its message resources without any of its code being run.
      if (auto module = api.LoadLibraryEx(path, platform::kLoadLibraryAsDatafile)) {
        file.Handle = *module;
      } else {
        file.Err = std::move(module.error());
      }
      // A file that failed is listed too, so that formatMessage can report why.
      files.Handles.push_back(std::move(file));
    }
    if (separator == std::string_view::npos) break;
    paths.remove_prefix(separator + 1);
  }
  return files;
}

// Asks each file for the message, and goes on after a hit: when two files hold the number, the
// later text is returned. A failure counts only when no file had the message.
Result<std::string> formatMessage(platform::EventLoggingApi& api, const MessageFiles& files,
                                  std::uint32_t eventID, const StringInserts& inserts,
                                  std::span<std::byte> formatBuf) {
  std::optional<Error> lastFailure;
  std::optional<std::string> message;
  for (const FileHandle& file : files.Handles) {
    if (file.Err) {
      lastFailure = *file.Err;
      continue;
    }
    auto units = api.FormatMessage(kFormatFlags, file.Handle, eventID, 0, formatBuf, inserts.address());
    if (!units) {
      // A buffer too small ends the search at once, even if an earlier file had an answer.
      if (HasEventLoggingCode(units.error(), platform::kErrorInsufficientBuffer))
        return Fail(std::move(units.error()));
      lastFailure = std::move(units.error());
      continue;
    }
    // The count is in UTF-16 units without the terminator: 100 units take 200 bytes and need room
    // for 202.
    const std::size_t bytes = std::size_t{*units} * 2;
    if (bytes + 2 > formatBuf.size()) {
      return Fail(
          fmt::format("Windows FormatMessage reported that message contains {} characters plus a "
                      "null-terminator ({} bytes), "
                      "but the buffer can only hold {} bytes",
                      *units, bytes + 2, formatBuf.size()));
    }
    auto text = UTF16BytesToString(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(formatBuf.data()), bytes));
    if (!text) return Fail(std::move(text.error()));
    message = std::move(text->text);
  }
  if (message) return *std::move(message);
  // No message and no failure means that there were no files to ask.
  if (!lastFailure) {
    if (files.Err) return Fail(*files.Err);
    return std::string();
  }
  // Without a message, the last failure belongs to the last file, which is why that one is named.
  // The list cannot be empty here, as failures are set only inside the loop.
  if (HasEventLoggingCode(*lastFailure, platform::kErrorMrMidNotFound)) {
    return Fail(
        Error(fmt::format("The system cannot find message text for message number {} in the message file "
                          "for {}.",
                          eventID, files.Handles.back().File),
              platform::kErrorMrMidNotFound));
  }
  if (!files.Handles.empty() && files.Handles.back().Err) return Fail(*files.Handles.back().Err);
  return std::string();
}

// ---- the reader ----

// Wakes an idle Read: on a change notification of the log, or on Close.
struct eventLogging::Waker {
  std::mutex mutex;
  // Remembers a change that comes while nobody waits, so the next Wait returns at once instead of
  // sleeping through it.
  bool changed = false;
  bool closed = false;
  ContextPtr sleeping;  // the wait in progress

  void Poke() {
    std::lock_guard lock(mutex);
    changed = true;
    if (sleeping) sleeping->Cancel();
  }
  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
    if (sleeping) sleeping->Cancel();
  }
  void Wait(Clock& clock, std::chrono::nanoseconds limit) {
    ContextPtr wait;
    {
      std::lock_guard lock(mutex);
      // `changed` is used up here, but `closed` stays set, so every later Wait returns at once
      // too.
      if (changed || closed) {
        changed = false;
        return;
      }
      // Published under the lock: a Poke that comes before the sleep has begun cancels this
      // context, and the wake-up is not lost.
      sleeping = Context::Background()->WithCancel();
      wait = sleeping;
    }
    // Sleeps without the lock, or Poke and Close would block until the limit ran out.
    clock.SleepFor(limit, wait);
    std::lock_guard lock(mutex);
    sleeping.reset();
    // The caller reads the log after this, which covers changes noted up to now.
    changed = false;
  }
};

eventLogging::eventLogging(EventLoggingConfig config, EventLoggingEnv env)
    : config_(std::move(config)),
      logPrefix_(fmt::format("EventLogging[{}]", config_.Name)),
      api_(std::move(env.api)),
      accounts_(env.accounts ? *env.accounts : platform::LocalAccounts()),
      clock_(env.clock ? *env.clock : SystemClock::Instance()),
      diagnostics_(env.diagnostics ? *env.diagnostics : Diagnostics::Process()),
      idlePollInterval_(env.idlePollInterval),
      undecodable_(config_.Name, env.log, env.clock, env.undecodableWarnings),
      readBuf_(config_.ReadBufferSize),
      formatBuf_(config_.FormatBufferSize),
      waker_(std::make_shared<Waker>()) {
  // The callbacks hold a copy of the api pointer and a reference to the diagnostics, which must
  // therefore outlive the cache.
  cache_ = newMessageFilesCache(
      config_.Name,
      [api = api_, &diagnostics = diagnostics_](const std::string& log, const std::string& source) {
        return QueryEventMessageFiles(*api, log, source, diagnostics);
      },
      [api = api_](std::uintptr_t module) -> Status {
        // Files that failed to load carry no module to free.
        if (module == platform::kNoHandle) return Ok();
        return api->FreeLibrary(module);
      },
      clock_, diagnostics_);
}

// After an earlier Close the handle is already gone, but the cache is closed a second time and has
// to bear that.
eventLogging::~eventLogging() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  (void)releaseLocked();
  cache_->Close();
}

Status eventLogging::Open(const EventLogState& state) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(fmt::format("{} the reader is closed", logPrefix_));
  // A saved position wins over the configured one; 0 in both means a fresh start.
  const std::uint64_t resumeAfter = state.RecordNumber != 0 ? state.RecordNumber : config_.RecordID;
  createdSince_.reset();
  // The age limit holds only for a fresh start. A resumed reader still returns old events that it
  // has not read yet.
  if (resumeAfter == 0 && config_.IgnoreOlder.count() > 0) createdSince_ = clock_.Now() - config_.IgnoreOlder;
  return openLocked(static_cast<std::uint32_t>(resumeAfter));
}

// The caller holds mutex_. The old handle goes first, so after a failure the reader has none and
// Read says that the log is not open.
Status eventLogging::openLocked(std::uint32_t recordNumber) {
  if (handle_ != platform::kNoHandle) {
    (void)api_->CloseEventLog(handle_);
    handle_ = platform::kNoHandle;
  }
  auto handle = api_->OpenEventLog("", config_.Name);
  if (!handle) return Fail(std::move(handle.error()));
  // Released on every way out until it is kept.
  struct Pending {
    platform::EventLoggingApi& api;
    platform::EventLogHandle handle;
    ~Pending() {
      if (handle != platform::kNoHandle) (void)api.CloseEventLog(handle);
    }
  } pending{*api_, *handle};

  auto count = api_->GetNumberOfEventLogRecords(*handle);
  if (!count) return Fail(std::move(count.error()));
  std::uint32_t oldest = 0;
  if (*count > 0) {
    // The first read seeks to the last record already returned, and Read then drops it. Seeking to
    // the one behind it could fail: after 500, number 501 may not exist yet.
    recordNumber_ = recordNumber;
    seek_ = true;
    ignoreFirst_ = true;
    auto found = api_->GetOldestEventLogRecord(*handle);
    if (!found) return Fail(std::move(found.error()));
    oldest = *found;
    oldestAtOpen_ = oldest;
    // With oldest 101 and 400 records the newest is 500. A number outside that range, such as 0 on
    // a fresh start or one from before the log was cleared, begins at the oldest record with
    // nothing to drop.
    const std::uint64_t newest = std::uint64_t{oldest} + *count - 1;
    if (recordNumber_ < oldest || recordNumber_ > newest) {
      recordNumber_ = oldest;
      ignoreFirst_ = false;
    }
  } else {
    // An empty log has no record to seek to, so reading goes sequentially from its start.
    recordNumber_ = 0;
    seek_ = false;
    ignoreFirst_ = false;
    oldestAtOpen_ = 0;
  }
  diagnostics_.Debug(
      "%s contains %d records. Record number range [%d, %d]. Starting at %d (ignoringFirst=%t)", logPrefix_,
      *count, oldest, *count > 0 ? oldest + *count - 1 : 0, recordNumber_, ignoreFirst_);

  // The callback holds the waker weakly, so a notification that arrives after the reader is gone
  // finds nothing to wake.
  std::weak_ptr<Waker> waker = waker_;
  if (auto notified = api_->NotifyChangeEventLog(*handle,
                                                 [waker] {
                                                   if (auto alive = waker.lock()) alive->Poke();
                                                 });
      !notified) {
    diagnostics_.Warn("%s no change notifications, polling instead. %v", logPrefix_, notified.error().Text());
  }
  // Taking the handle out of Pending keeps its destructor from closing it.
  handle_ = std::exchange(pending.handle, platform::kNoHandle);
  idle_ = false;
  return Ok();
}

// The caller holds mutex_. The handle is forgotten even when closing fails, so it is not closed
// twice.
Status eventLogging::releaseLocked() {
  if (handle_ == platform::kNoHandle) return Ok();
  Status closed = api_->CloseEventLog(handle_);
  handle_ = platform::kNoHandle;
  return closed;
}

Status eventLogging::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Ok();
  closed_ = true;
  // Ends the wait of an idle Read, which then sees closed_ and leaves.
  waker_->Close();
  // A running Read still uses the handle: it closes it as it leaves.
  if (reading_) return Ok();
  Status closed = releaseLocked();
  cache_->Close();
  return closed;
}

Status eventLogging::readOnce(std::uint32_t& bytesRead) {
  std::uint32_t flags = kForwardsSequential;
  std::uint32_t offset = 0;
  if (seek_) {
    // Only the first read after an open seeks; later ones go on sequentially until openLocked sets
    // the flag again.
    seek_ = false;
    flags = kForwardsSeek;
    offset = recordNumber_;
  }
  // The handle is used without the lock: reading_ keeps Close from releasing it meanwhile.
  auto read = api_->ReadEventLog(handle_, flags, offset, readBuf_);
  if (!read) return Fail(std::move(read.error()));
  bytesRead = *read;
  return Ok();
}

// Run between attempts of a read. Only a corrupt or changed log is opened again; any other failure
// is handed back as it came.
Status eventLogging::reopen(const Error& failure) {
  if (HasEventLoggingCode(failure, platform::kErrorEventlogFileCorrupt)) {
    diagnostics_.Debug("%s Re-opening event log because event log file is corrupt", logPrefix_);
  } else if (HasEventLoggingCode(failure, platform::kErrorEventlogFileChanged)) {
    diagnostics_.Debug("%s Re-opening event log because event log file was changed", logPrefix_);
  } else {
    return Fail(failure);
  }
  // Read must not hold mutex_ here, as this lock would then block on itself.
  std::lock_guard lock(mutex_);
  // A reader closed during the read must not get a new handle.
  if (closed_) return Fail(failure);
  return openLocked(recordNumber_);
}

void eventLogging::waitForChange() {
  waker_->Wait(clock_, idlePollInterval_);
}

Result<std::vector<Record>> eventLogging::Read() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::vector<Record>{};
    if (handle_ == platform::kNoHandle) return Fail(fmt::format("{} the event log is not open", logPrefix_));
    // Set under the same lock as the test of closed_, so either Close sees the running Read or
    // Read sees the close.
    reading_ = true;
  }
  struct LeaveRead {
    eventLogging& reader;
    // Runs on every way out, errors included, and does the release that Close left to it, once no
    // message file is in use any more.
    ~LeaveRead() {
      std::lock_guard lock(reader.mutex_);
      reader.reading_ = false;
      if (reader.closed_) {
        (void)reader.releaseLocked();
        reader.cache_->Close();
      }
    }
  } leave{*this};

  std::vector<Record> records;
  // The wait comes at the start of the Read after an empty one, so the empty result itself is
  // returned without delay.
  if (idle_) {
    waitForChange();
    idle_ = false;
    std::lock_guard lock(mutex_);
    if (closed_) return records;
  }

  std::uint32_t bytesRead = 0;
  Status outcome =
      retry([&] { return readOnce(bytesRead); }, [&](const Error& failure) { return reopen(failure); });
  if (!outcome) {
    const Error& failure = outcome.error();
    if (HasEventLoggingCode(failure, platform::kErrorHandleEOF) ||
        HasEventLoggingCode(failure, platform::kErrorEventlogFileChanged) ||
        HasEventLoggingCode(failure, platform::kErrorEventlogFileCorrupt)) {
      // The end of the log is no error: the caller gets an empty list and the next Read waits. A
      // log still corrupt or changed after the retries is treated alike.
      idle_ = true;
      return records;
    }
    if (HasEventLoggingCode(failure, platform::kErrorInsufficientBuffer)) {
      // The size needed is passed on when the error carries it, else 0.
      const auto* needed = failure.Find<platform::BufferTooSmall>();
      return Fail(InsufficientBufferError::Make(failure, needed ? needed->Needed() : 0));
    }
    return Fail(failure);
  }
  // Checked before the span below is formed, which would otherwise reach past the buffer.
  if (bytesRead > readBuf_.size()) {
    return Fail(fmt::format("Number of bytes read ({}) is greater than the buffer length ({}).", bytesRead,
                            readBuf_.size()));
  }

  RecordMessageFormatter formatter = [this](const std::string& source, std::uint32_t eventID,
                                            StringInserts& inserts) {
    return FormatRecordMessage(source, eventID, inserts);
  };
  auto events = renderEvents(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(readBuf_.data()), bytesRead),
      insertBuf_, formatter, diagnostics_, &undecodable_);
  if (!events) return Fail(std::move(events.error()));
  if (events->empty()) return records;

  // A re-open resumes behind the last record read, not at the start of the log.
  const std::uint32_t resumeAt = static_cast<std::uint32_t>(events->back().RecordID);
  records.reserve(events->size());
  for (Event& event : *events) {
    event.Channel = config_.Name;
    // A failed lookup costs only the account details; the event is still returned.
    if (auto populated = PopulateAccount(&event.User, accounts_); !populated) {
      diagnostics_.Debug("%s SID %s account lookup failed. %v", logPrefix_, event.User.Identifier,
                         populated.error().Text());
    }
    Record record;
    // Moves the event part alone. `event` is spent from here on, so the position below is taken
    // from `record`.
    static_cast<Event&>(record) = std::move(event);
    record.API = std::string(kEventLoggingAPIName);
    record.Offset = EventLogState{.Name = config_.Name,
                                  .RecordNumber = record.RecordID,
                                  .Timestamp = record.TimeCreated.SystemTime,
                                  .Bookmark = {}};
    records.push_back(std::move(record));
  }
  // The first record of a read behind a re-open is the one read before it.
  if (ignoreFirst_ && !records.empty()) {
    // The number is compared because a log that was cleared may begin with another record, which
    // must be kept.
    if (records.front().RecordID == recordNumber_) records.erase(records.begin());
    ignoreFirst_ = false;
  }
  // Set only now because the comparison above needs the old number. It also counts records that
  // the age filter removes next, so they are not read again.
  recordNumber_ = resumeAt;
  if (createdSince_) {
    // If all records are too old the list is empty, yet idle_ stays false, so the next Read goes
    // on without a wait.
    std::erase_if(records, [&](const Record& record) { return record.TimeCreated.SystemTime < *createdSince_; });
  }
  diagnostics_.Debug("%s Read() is returning %d records", logPrefix_, records.size());
  return records;
}

Result<std::string> eventLogging::FormatRecordMessage(const std::string& sourceName, std::uint32_t eventID,
                                                      StringInserts& inserts) {
  MessageFiles files = cache_->get(sourceName);
  // formatBuf_ is reused for each message, which is one more reason why calls of Read must not
  // overlap.
  return formatMessage(*api_, files, eventID, inserts, formatBuf_);
}

Result<std::unique_ptr<eventLogging>> newEventLogging(const ConfigTree& tree, EventLoggingEnv env) {
  // The configuration is checked first, so a mistake in it is reported without loading the system
  // API. An api given in env is used as it is.
  auto config = PrepareEventLogging(tree);
  if (!config) return Fail(std::move(config.error()));
  if (!env.api) {
    auto api = platform::LoadEventLoggingApi();
    if (!api) return Fail(std::move(api.error()));
    env.api = *std::move(api);
  }
  return std::make_unique<eventLogging>(*std::move(config), std::move(env));
}

}  // namespace quillon::eventlog
