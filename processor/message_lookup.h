// Finding the message of one event again by its channel and record number, for records that reached
// the processor without one: the event is queried, its provider named, the provider's publisher
// metadata opened and the message formatted by the system. The lookup keeps its own small wrappers
// over the event log API and converts texts through a pool of byte buffers; every handle it opens is
// closed before it returns. What cannot succeed is remembered for a while (UnfoundMessages): a
// provider without publisher metadata, a record whose message the system does not have.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/bytes.h"
#include "eventlog/cache.h"
#include "log/logger.h"
#include "platform/wevt_api.h"
#include "support/clock.h"
#include "support/error.h"

namespace quillon::processor {

using EvtHandle = platform::EvtHandle;
using EvtQueryFlag = std::uint32_t;
using EvtRenderContextFlag = std::uint32_t;
using EvtRenderFlag = std::uint32_t;
using EvtFormatMessageFlag = std::uint32_t;

// A channel path, newest event first.
inline constexpr EvtQueryFlag kEvtQueryChannelPathReverse =
    platform::kEvtQueryChannelPath | platform::kEvtQueryReverseDirection;
inline constexpr EvtRenderContextFlag kEvtRenderContextValues = 0;
inline constexpr EvtRenderFlag kEvtRenderEventValues = 0;
inline constexpr EvtFormatMessageFlag kEvtFormatMessageEvent = 1;

// The label written where the transaction id goes in the lookup's log lines.
inline constexpr std::string_view kEventAPILabel = "EVENT-API";
inline constexpr std::size_t kPooledBufferSize = 1024;
inline constexpr std::size_t kProviderNameBufferSize = 1024;

// "null EVT_VARIANT data": a rendered string value whose pointer is null. One value, made once.
const Error& NullEvtVariantError();
bool IsNullEvtVariant(const Error& error);

// A ByteBuffer borrowed from the process-wide pool (new ones start with 1024 bytes of storage). It
// goes back to the pool when freed or destroyed. The pool is safe for concurrent use and keeps only a
// bounded number of idle buffers.
class PooledByteBuffer {
 public:
  PooledByteBuffer() = default;
  PooledByteBuffer(PooledByteBuffer&& other) noexcept = default;
  PooledByteBuffer& operator=(PooledByteBuffer&& other) noexcept;
  ~PooledByteBuffer() { Free(); }

  // Returns the buffer to the pool; freeing an empty one does nothing.
  void Free();
  explicit operator bool() const { return buffer_ != nullptr; }
  eventlog::ByteBuffer& operator*() const { return *buffer_; }
  eventlog::ByteBuffer* operator->() const { return buffer_.get(); }

 private:
  friend PooledByteBuffer NewPooledByteBuffer();
  explicit PooledByteBuffer(std::unique_ptr<eventlog::ByteBuffer> buffer) : buffer_(std::move(buffer)) {}
  std::unique_ptr<eventlog::ByteBuffer> buffer_;
};

// A reset buffer from the pool, or a new one.
PooledByteBuffer NewPooledByteBuffer();
// Idle buffers in the pool now.
std::size_t PooledByteBuffersIdle();

// UTF-16LE text (up to its first zero unit) as UTF-8, converted through a pooled buffer. An odd byte
// count fails with "input buffer must have an even length (length=<n>)".
Result<std::string> UTF16BytesToString(std::span<const std::uint8_t> utf16le);

// Where a rendered string value points: the first 8 bytes of `buffer` hold, little-endian, the
// address of the text, which must lie inside `buffer`. Address 0 gives NullEvtVariantError().
Result<std::size_t> offset(std::span<const std::byte> buffer);
// The text a rendered string value points at; an empty text for a null value.
Result<std::string> readString(std::span<const std::byte> buffer);

// The lookup's own wrappers over the event log API. Text arguments are UTF-8; failed calls are errors
// carrying the system error code. Session handle 0 is the local computer, the only one served.
class EventAPI {
 public:
  explicit EventAPI(std::shared_ptr<platform::WevtApi> api) : api_(std::move(api)) {}

  Result<EvtHandle> EvtQuery(EvtHandle session, std::string_view path, std::string_view query,
                             EvtQueryFlag flags);
  Result<EvtHandle> EvtCreateRenderContext(const std::vector<std::string>& valuePaths,
                                           EvtRenderContextFlag flags);
  // At most `maxHandles` event handles; ERROR_INVALID_OPERATION without a handle is reported as
  // ERROR_NO_MORE_ITEMS.
  Result<std::vector<EvtHandle>> EvtNext(EvtHandle resultSet, int maxHandles);
  // The provider name rendered with `renderContext` into `buffer`. A buffer too small gives an
  // InsufficientBufferError; it is not retried.
  Result<std::string> EvtRenderProviderName(EvtHandle renderContext, std::span<std::byte> buffer,
                                            EvtHandle event);
  Result<EvtHandle> EvtOpenPublisherMetadata(EvtHandle session, std::string_view publisher,
                                             std::uint32_t locale);
  // The event's message, sized by a first call and formatted by a second.
  Result<std::string> EvtFormatMessage(EvtHandle publisherMetadata, EvtHandle event);
  Status EvtClose(EvtHandle handle);

 private:
  std::shared_ptr<platform::WevtApi> api_;
};

// How long a failure that cannot change soon is remembered after its last use, and how often the
// forgotten ones are cleared away: the message-files cache's timings. A provider registered meanwhile,
// or a record rewritten, is looked up again at the latest this long after the last miss.
inline constexpr std::chrono::seconds kUnfoundTimeToLive{120};
inline constexpr std::chrono::seconds kUnfoundCleaningInterval{30};

// What message lookups found cannot succeed: providers without publisher metadata (by name, in any
// letter case) and records whose event or message the system does not have (by channel, in any
// letter case, and record number). Each is kept with the failure it gave. Failures that may pass
// (a busy store, a buffer, a fault) are not kept. Safe for concurrent use; expired entries are
// cleared by the calls themselves, at most once per cleaning interval, so no task of its own runs.
class UnfoundMessages {
 public:
  explicit UnfoundMessages(Clock& clock = SystemClock::Instance());
  UnfoundMessages(const UnfoundMessages&) = delete;
  UnfoundMessages& operator=(const UnfoundMessages&) = delete;

  std::optional<Error> ForRecord(std::string_view channel, std::uint64_t record);
  std::optional<Error> ForProvider(std::string_view provider);
  // Keeps the failure of a step of the lookup when it cannot pass soon; returns whether it was kept.
  bool NoteRecord(std::string_view channel, std::uint64_t record, const Error& failure);
  bool NoteProvider(std::string_view provider, const Error& failure);

  // Entries held now, live or expired and not yet cleared.
  std::size_t Size() const { return records_.Size() + providers_.Size(); }

 private:
  void CleanWhenDue();

  Clock& clock_;
  eventlog::Cache<std::string, Error> records_;
  eventlog::Cache<std::string, Error> providers_;
  std::mutex cleaning_mutex_;
  SystemTime next_cleaning_;
};

// What the lookups of this process remember.
UnfoundMessages& ProcessUnfoundMessages();

// The wrappers over the process's event log API, bound on first use. When the API is not present the
// call faults (throws); getEventMessageUsingAPI catches that like any other fault.
EventAPI& ProcessEventAPI();

// The formatted message of record `recordNumber` of `channelName`. Every failure is logged at DEBUG
// (labelled "EVENT-API") and returned; a fault inside the lookup is logged at ERROR with its stack
// trace and gives an empty message without an error, so the reading task goes on. With `unfound`, a
// failure that cannot pass soon is noted there, and a lookup of a record or provider noted there
// returns that failure at once. The process's lookup remembers in ProcessUnfoundMessages().
Result<std::string> getEventMessageUsingAPI(std::string_view channelName, std::uint64_t recordNumber,
                                            logging::Log& log);
Result<std::string> getEventMessageUsingAPI(EventAPI& api, std::string_view channelName,
                                            std::uint64_t recordNumber, logging::Log& log,
                                            UnfoundMessages* unfound = nullptr);

}  // namespace quillon::processor
