// The Windows Event Log API as the readers use it: subscriptions, batch reads, rendering,
// bookmarks, publisher metadata, message formatting and queries.
//
// One interface, Windows semantics in C++ types. Handles are opaque numbers (0 is no handle) and
// every one of them is released by Close. Every failure is an Error whose system code is the
// Windows error number and whose text is the system's message for it (platform/win_errors.h).
// Texts passed in are UTF-8; texts coming back are written as UTF-16LE into the caller's buffer,
// terminating zero unit included, exactly as the system writes them.
//
// Implementations are safe to call from several threads at once; Close may run on one thread
// while another waits on the signal event of the subscription being closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_object.h"
#include "support/error.h"

namespace quillon::platform {

using EvtHandle = std::uintptr_t;
inline constexpr EvtHandle kNoEvtHandle = 0;

// EvtSubscribe flags.
inline constexpr std::uint32_t kEvtSubscribeToFutureEvents = 1;
inline constexpr std::uint32_t kEvtSubscribeStartAtOldestRecord = 2;
inline constexpr std::uint32_t kEvtSubscribeStartAfterBookmark = 3;
// EvtQuery flags.
inline constexpr std::uint32_t kEvtQueryChannelPath = 0x1;
inline constexpr std::uint32_t kEvtQueryFilePath = 0x2;
inline constexpr std::uint32_t kEvtQueryForwardDirection = 0x100;
inline constexpr std::uint32_t kEvtQueryReverseDirection = 0x200;
inline constexpr std::uint32_t kEvtQueryTolerateQueryErrors = 0x1000;
// EvtRender flags.
inline constexpr std::uint32_t kEvtRenderEventValues = 0;
inline constexpr std::uint32_t kEvtRenderEventXml = 1;
inline constexpr std::uint32_t kEvtRenderBookmark = 2;
// EvtCreateRenderContext flags.
inline constexpr std::uint32_t kEvtRenderContextValues = 0;
// EvtFormatMessage flags.
inline constexpr std::uint32_t kEvtFormatMessageEvent = 1;
inline constexpr std::uint32_t kEvtFormatMessageLevel = 2;
inline constexpr std::uint32_t kEvtFormatMessageTask = 3;
inline constexpr std::uint32_t kEvtFormatMessageOpcode = 4;
inline constexpr std::uint32_t kEvtFormatMessageKeyword = 5;
inline constexpr std::uint32_t kEvtFormatMessageChannel = 6;
inline constexpr std::uint32_t kEvtFormatMessageProvider = 7;
inline constexpr std::uint32_t kEvtFormatMessageXml = 9;
// Wait time meaning "no limit".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// The 16-byte value record that EvtRender writes for each value of a render context (flag
// kEvtRenderEventValues): an 8-byte value (for texts, the address of the UTF-16 text, which lies
// later in the same buffer; 0 for a missing value), a 4-byte count and a 4-byte type.
inline constexpr std::size_t kEvtVariantSize = 16;
inline constexpr std::uint32_t kEvtVarTypeNull = 0;
inline constexpr std::uint32_t kEvtVarTypeString = 1;
inline constexpr std::uint32_t kEvtVarTypeByte = 4;
inline constexpr std::uint32_t kEvtVarTypeUInt16 = 6;
inline constexpr std::uint32_t kEvtVarTypeUInt64 = 10;
inline constexpr std::uint32_t kEvtVarTypeHexInt64 = 21;

// The detail carried by an ERROR_INSUFFICIENT_BUFFER (122) failure: the size the call needs, in
// bytes for Render and in UTF-16 units for FormatMessage.
class BufferTooSmall : public ErrorDetail {
 public:
  explicit BufferTooSmall(std::uint32_t needed) : needed_(needed) {}
  std::uint32_t Needed() const { return needed_; }

 private:
  std::uint32_t needed_;
};

struct RenderedSize {
  std::uint32_t buffer_used = 0;     // bytes written, including the terminating zero unit of a text
  std::uint32_t property_count = 0;  // values written (kEvtRenderEventValues)
};

class WevtApi {
 public:
  virtual ~WevtApi() = default;

  // Subscribes to the events selected by `query` (a structured XML query, or an XPath expression
  // together with `channel_path`). Events are read with Next; `signal` is set whenever new
  // selected events can be read. `bookmark` is used with kEvtSubscribeStartAfterBookmark.
  virtual Result<EvtHandle> Subscribe(EventObjectPtr signal, std::string_view channel_path,
                                      std::string_view query, EvtHandle bookmark, std::uint32_t flags) = 0;

  // Runs `query` over the channel `path` and returns a result set for Next.
  virtual Result<EvtHandle> Query(std::string_view path, std::string_view query, std::uint32_t flags) = 0;

  // Fills `events` with up to events.size() event handles from a subscription or result set and
  // returns how many. ERROR_NO_MORE_ITEMS when nothing is ready. `timeout_ms` is how long the
  // system may wait for events; the readers pass 0 and wait on the signal event instead.
  virtual Result<std::uint32_t> Next(EvtHandle result_set, std::span<EvtHandle> events,
                                     std::uint32_t timeout_ms, std::uint32_t flags) = 0;

  // Renders an event (kEvtRenderEventXml, or kEvtRenderEventValues with a render context) or a
  // bookmark (kEvtRenderBookmark) into `buffer`. A buffer that is too small gives
  // ERROR_INSUFFICIENT_BUFFER with a BufferTooSmall detail (bytes) and nothing written.
  virtual Result<RenderedSize> Render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
                                      std::span<std::byte> buffer) = 0;

  // A render context for the given value paths (such as "Event/System/Provider/@Name").
  virtual Result<EvtHandle> CreateRenderContext(std::span<const std::string> value_paths,
                                                std::uint32_t flags) = 0;

  // The publisher metadata of a provider; fails when the provider has none.
  virtual Result<EvtHandle> OpenPublisherMetadata(std::string_view publisher, std::uint32_t locale) = 0;

  // Formats a message of `event` with the publisher's resources into `buffer`, whose capacity is
  // buffer.size() / 2 UTF-16 units. Returns the units written, terminating zero included. A buffer
  // that is too small gives ERROR_INSUFFICIENT_BUFFER with a BufferTooSmall detail (units).
  virtual Result<std::uint32_t> FormatMessage(EvtHandle publisher_metadata, EvtHandle event,
                                              std::uint32_t message_id, std::uint32_t flags,
                                              std::span<std::byte> buffer) = 0;

  // A bookmark: empty when `bookmark_xml` is empty, otherwise the position the XML describes.
  virtual Result<EvtHandle> CreateBookmark(std::string_view bookmark_xml) = 0;
  // Moves the bookmark to `event`.
  virtual Status UpdateBookmark(EvtHandle bookmark, EvtHandle event) = 0;

  // Releases any handle made by this interface.
  virtual Status Close(EvtHandle handle) = 0;

  // The record number of the oldest record the channel still holds (its log information), 0 when it
  // is empty. An implementation that cannot tell fails.
  virtual Result<std::uint64_t> OldestRecordNumber(std::string_view channel_path) {
    (void)channel_path;
    return Fail("the oldest record number is not known");
  }
};

// The process's Windows Event Log API, loaded on first use. Fails when the API is not present on
// this system (on this machine: when the event store cannot be opened, or when the environment
// variable QUILLON_NO_WEVTAPI is 1, which plays a system that has classic event logging only).
Result<std::shared_ptr<WevtApi>> LoadWevtApi();

// The presence check: whether LoadWevtApi succeeds.
bool WevtApiAvailable();

}  // namespace quillon::platform
