/*
 * Finds an event's message from its channel and record number by walking the event log API: query
 * the record, render its provider name, open that provider's metadata, format the message. Lookup
 * drives the walk through the EventAPI wrappers and stops at the first step that fails. Failures
 * judged lasting go into UnfoundMessages, keyed by record or by provider, and are consulted before
 * the steps they would spare. Text conversion borrows buffers from a pool shared by the whole
 * process. The public entry points turn exceptions into an empty message, so a caller sees either
 * a text or an ordinary error.
 */
#include "processor/message_lookup.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "platform/win_errors.h"
#include "support/exception.h"

namespace quillon::processor {
namespace {

// Idle buffers kept by the pool; more are dropped.
constexpr std::size_t kMaxIdleBuffers = 64;

// The mutex guards the idle list alone; a borrowed buffer belongs to its PooledByteBuffer and is
// used without the lock.
struct BufferPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<eventlog::ByteBuffer>> idle;
};

BufferPool& Pool() {
  // Allocated once and never deleted, so a buffer released while the process shuts down still
  // finds a living pool.
  static BufferPool* const pool = new BufferPool();
  return *pool;
}

// Marker detail that identifies the null-pointer error by type, so callers need not compare its
// text.
struct NullEvtVariant : ErrorDetail {};

// Gives 0 when the error carries no size, which EvtFormatMessage turns into a small buffer of 20
// bytes.
std::size_t NeededOf(const Error& error) {
  const auto* detail = error.Find<platform::BufferTooSmall>();
  return detail ? detail->Needed() : 0;
}

// The call stack of the caller, innermost first, one frame per line pair.
std::string CurrentStackTrace() {
  std::string trace;
  const Exception here = Exception::New("stack");
  for (std::uintptr_t address : here.Callers()) {
    StackFrame frame = ResolveFrame(address);
    trace += fmt::format("{}\n\t{}:{}\n", frame.function, frame.file, frame.line);
  }
  return trace;
}

// The handles of one lookup, closed in the reverse order of opening on every way out; errors from
// closing are of no use to the caller and ignored.
class OpenHandles {
 public:
  explicit OpenHandles(EventAPI& api) : api_(api) {}
  ~OpenHandles() {
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) (void)api_.EvtClose(*it);
  }
  // A copy would close the same handles a second time.
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;
  void Add(EvtHandle handle) { handles_.push_back(handle); }

 private:
  EventAPI& api_;
  std::vector<EvtHandle> handles_;
};

// The system's answers that stay the same for a while: no such record (the log has dropped it, or
// never had it), no metadata for the provider, no message for the event.
bool CannotPassSoon(const Error& error) {
  // An error without a system code, such as a failed text conversion, counts as passing and is
  // tried again next time.
  const std::optional<std::uint32_t> code = error.WindowsCode();
  if (!code) return false;
  switch (*code) {
    case platform::kErrorNoMoreItems:
    case platform::kErrorFileNotFound:
    case platform::kErrorEvtPublisherMetadataNotFound:
    case platform::kErrorEvtMessageNotFound:
    case platform::kErrorEvtMessageIdNotFound:
      return true;
    default:
      return false;
  }
}

std::string Lowered(std::string_view text) {
  std::string lower(text);
  // The cast matters because std::tolower is undefined for negative char values, which bytes of
  // non-ASCII UTF-8 text can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The separator keeps the two parts apart: without it channel "a1" with record 2 and channel "a"
// with record 12 would both become "a12". Channel "System" with record 42 gives "system", the
// separator, then "42".
std::string RecordKey(std::string_view channel, std::uint64_t record) {
  return fmt::format("{}\x1f{}", Lowered(channel), record);
}

Result<std::string> Lookup(EventAPI& api, std::string_view channelName, std::uint64_t recordNumber,
                           logging::Log& log, UnfoundMessages* unfound) {
  // A lookup fails for every event of a publisher without a message table: a line per event is noise
  // at any level but DEBUG; the message is then made from the event's data.
  auto failed = [&](Error error, std::string_view message) -> Result<std::string> {
    log.Debug(kEventAPILabel, "%s %s", error.Text(), message);
    // The lambda captures `unfound` by reference, so setting that pointer to null further down
    // also stops the noting here.
    if (unfound != nullptr) (void)unfound->NoteRecord(channelName, recordNumber, error);
    return Fail(std::move(error));
  };
  // Returns the stored failure without noting it again, and is kept apart from `failed` so that
  // the log shows no API step was tried.
  auto remembered = [&](Error error) -> Result<std::string> {
    log.Debug(kEventAPILabel, "Message of record %v of %v not looked up again: %v", recordNumber, channelName,
              error.Text());
    return Fail(std::move(error));
  };
  // Checked before any handle is opened, so a remembered record costs no API call.
  if (unfound != nullptr) {
    if (auto known = unfound->ForRecord(channelName, recordNumber)) return remembered(*std::move(known));
  }
  OpenHandles handles(api);

  // Record 42 gives "Event/System[EventRecordID=42]", which selects by record number within the
  // one channel.
  const std::string query = fmt::format("Event/System[EventRecordID={}]", recordNumber);
  auto resultSet = api.EvtQuery(0, channelName, query, kEvtQueryChannelPathReverse);
  if (!resultSet) return failed(std::move(resultSet.error()), "Unable to get handle from EvtQuery API");
  handles.Add(*resultSet);

  auto context = api.EvtCreateRenderContext({"Event/System/Provider/@Name"}, kEvtRenderContextValues);
  if (!context)
    return failed(std::move(context.error()), "Unable to get handle from EvtCreateRenderContext API");
  handles.Add(*context);

  auto events = api.EvtNext(*resultSet, 1);
  if (!events) return failed(std::move(events.error()), "Unable to get handle from EvtNext API");
  // Registered before the first one is picked, so each handle received is closed whichever way the
  // function leaves.
  for (EvtHandle event : *events) handles.Add(event);
  // A success without a handle is a broken promise of the API: at() faults and the caller catches it.
  const EvtHandle event = events->at(0);

  std::vector<std::byte> buffer(kProviderNameBufferSize);
  auto provider = api.EvtRenderProviderName(*context, buffer, event);
  if (!provider) return failed(std::move(provider.error()), "Unable to get provider name.");

  // The provider's name is known only after rendering, so this check cannot come earlier; a hit
  // still spares opening the metadata and formatting. The record itself is not noted, as the
  // provider's entry already covers it.
  if (unfound != nullptr) {
    if (auto known = unfound->ForProvider(*provider)) return remembered(*std::move(known));
  }
  auto metadata = api.EvtOpenPublisherMetadata(0, *provider, 0);
  if (!metadata) {
    // Kept for the provider, which every record of it shares, rather than for this record.
    if (unfound != nullptr && unfound->NoteProvider(*provider, metadata.error())) unfound = nullptr;
    return failed(std::move(metadata.error()), "Unable to get handle from EvtOpenPublisherMetadata API");
  }
  handles.Add(*metadata);

  // A failure here is noted for the record, not the provider, since other events of the same
  // provider may well have a message.
  auto message = api.EvtFormatMessage(*metadata, event);
  if (!message) return failed(std::move(message.error()), "Unable to get message from EvtFormatMessage API");
  return message;
}

}  // namespace

// ---- what cannot succeed ----

UnfoundMessages::UnfoundMessages(Clock& clock)
    : clock_(clock),
      records_(kUnfoundTimeToLive, clock),
      providers_(kUnfoundTimeToLive, clock),
      next_cleaning_(clock.Now() + kUnfoundCleaningInterval) {}

// Run at the start of both queries, in place of a timer. With the next cleaning due at second 30,
// a call at second 31 moves it to second 61 and cleans; calls in between return at once.
void UnfoundMessages::CleanWhenDue() {
  const SystemTime now = clock_.Now();
  {
    std::lock_guard lock(cleaning_mutex_);
    if (now < next_cleaning_) return;
    // Moved forward while the lock is held, so of several threads arriving together one does the
    // cleaning. The caches are then cleaned outside this lock, and the others need not wait for
    // it.
    next_cleaning_ = now + kUnfoundCleaningInterval;
  }
  records_.CleanUp();
  providers_.CleanUp();
}

std::optional<Error> UnfoundMessages::ForRecord(std::string_view channel, std::uint64_t record) {
  CleanWhenDue();
  return records_.Get(RecordKey(channel, record));
}

std::optional<Error> UnfoundMessages::ForProvider(std::string_view provider) {
  CleanWhenDue();
  return providers_.Get(Lowered(provider));
}

// True means the failure is of the lasting kind, also when an entry for the key already existed;
// that earlier entry stays as it was.
bool UnfoundMessages::NoteRecord(std::string_view channel, std::uint64_t record, const Error& failure) {
  if (!CannotPassSoon(failure)) return false;
  (void)records_.PutIfAbsent(RecordKey(channel, record), failure);
  return true;
}

bool UnfoundMessages::NoteProvider(std::string_view provider, const Error& failure) {
  // Lookup relies on this result: on false it falls through to noting by record, where the same
  // test refuses the failure again.
  if (!CannotPassSoon(failure)) return false;
  (void)providers_.PutIfAbsent(Lowered(provider), failure);
  return true;
}

UnfoundMessages& ProcessUnfoundMessages() {
  static UnfoundMessages* const unfound = new UnfoundMessages();
  return *unfound;
}

const Error& NullEvtVariantError() {
  static const Error* const sentinel =
      new Error(Error("null EVT_VARIANT data").WithDetail(std::make_shared<NullEvtVariant>()));
  return *sentinel;
}

bool IsNullEvtVariant(const Error& error) {
  return error.OwnDetail<NullEvtVariant>() != nullptr;
}

// ---- pooled buffers ----

PooledByteBuffer& PooledByteBuffer::operator=(PooledByteBuffer&& other) noexcept {
  // Without this test a self-move would hand the object's own buffer to the pool and leave it
  // empty.
  if (this != &other) {
    Free();
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void PooledByteBuffer::Free() {
  if (!buffer_) return;
  // Emptied before the lock is taken, so the pool is held only for the list operation.
  buffer_->Reset();
  BufferPool& pool = Pool();
  std::lock_guard lock(pool.mutex);
  // When the pool is full the buffer is not moved, and the reset below destroys it; after a move
  // that reset has nothing left to do.
  if (pool.idle.size() < kMaxIdleBuffers) pool.idle.push_back(std::move(buffer_));
  buffer_.reset();
}

PooledByteBuffer NewPooledByteBuffer() {
  BufferPool& pool = Pool();
  {
    // The block ends the lock before a new buffer is allocated, so an empty pool does not make
    // threads wait on each other's allocations.
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      auto buffer = std::move(pool.idle.back());
      pool.idle.pop_back();
      buffer->Reset();
      return PooledByteBuffer(std::move(buffer));
    }
  }
  return PooledByteBuffer(std::make_unique<eventlog::ByteBuffer>(kPooledBufferSize));
}

std::size_t PooledByteBuffersIdle() {
  BufferPool& pool = Pool();
  std::lock_guard lock(pool.mutex);
  return pool.idle.size();
}

Result<std::string> UTF16BytesToString(std::span<const std::uint8_t> utf16le) {
  PooledByteBuffer buffer = NewPooledByteBuffer();
  if (auto converted = eventlog::UTF16ToUTF8Bytes(utf16le, *buffer); !converted)
    return Fail(std::move(converted.error()));
  // The text is copied out before `buffer` is destroyed and returns to the pool, where another
  // thread may overwrite it.
  return std::string(buffer->View());
}

// ---- rendered values ----

Result<std::size_t> offset(std::span<const std::byte> buffer) {
  if (buffer.size() < sizeof(std::uint64_t)) return Fail("unexpected EOF");
  std::uint64_t address = 0;
  // Built from the highest byte down, so the result does not depend on the machine's byte order:
  // bytes 10 20 followed by six zeros (hex) give address 0x2010.
  for (int i = 7; i >= 0; --i) address = (address << 8) | std::to_integer<std::uint64_t>(buffer[i]);
  if (address == 0) return Fail(NullEvtVariantError());
  const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
  // Unsigned, so an address below the buffer wraps to a huge offset.
  const std::uint64_t at = address - start;
  // One comparison covers both ends because of the wrap. With a 1024-byte buffer at 0x1000,
  // address 0x1010 gives offset 16, while 0x0FF0 wraps to a value far above 1024 and is refused.
  // An address exactly at the end passes and leaves readString an empty rest.
  if (at > buffer.size()) {
    return Fail(
        fmt::format("invalid pointer {:x}: cannot dereference an address outside of the buffer [{:x}:{:x}]",
                    address, start, start + buffer.size()));
  }
  return static_cast<std::size_t>(at);
}

Result<std::string> readString(std::span<const std::byte> buffer) {
  auto at = offset(buffer);
  if (!at) {
    // A null value means the event names no text, which is an answer and not a failure; other
    // errors are passed on.
    if (IsNullEvtVariant(at.error())) return std::string();
    return Fail(std::move(at.error()));
  }
  // Everything from the text to the buffer's end is handed over, since the conversion stops at the
  // first zero unit. In a buffer of even size an odd offset leaves an odd byte count, which the
  // conversion refuses.
  auto rest = buffer.subspan(*at);
  return UTF16BytesToString({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
}

// ---- wrappers ----

Result<EvtHandle> EventAPI::EvtQuery(EvtHandle session, std::string_view path, std::string_view query,
                                     EvtQueryFlag flags) {
  if (session != 0) return Fail(platform::WinError(platform::kErrorInvalidHandle));
  return api_->Query(path, query, flags);
}

Result<EvtHandle> EventAPI::EvtCreateRenderContext(const std::vector<std::string>& valuePaths,
                                                   EvtRenderContextFlag flags) {
  return api_->CreateRenderContext(valuePaths, flags);
}

Result<std::vector<EvtHandle>> EventAPI::EvtNext(EvtHandle resultSet, int maxHandles) {
  if (maxHandles < 1) return Fail("maxHandles must be greater than 0");
  std::vector<EvtHandle> handles(static_cast<std::size_t>(maxHandles));
  auto count = api_->Next(resultSet, handles, 0, 0);
  if (!count) {
    // The translation also lets a missing record be remembered: CannotPassSoon knows the "no more
    // items" code but not "invalid operation".
    if (count.error().WindowsCode() == platform::kErrorInvalidOperation)
      return Fail(platform::WinError(platform::kErrorNoMoreItems));
    return Fail(std::move(count.error()));
  }
  // Cut to the number actually filled, and never grown, so no unset handle reaches the caller; a
  // count of 0 gives an empty list.
  handles.resize(std::min<std::size_t>(*count, handles.size()));
  return handles;
}

Result<std::string> EventAPI::EvtRenderProviderName(EvtHandle renderContext, std::span<std::byte> buffer,
                                                    EvtHandle event) {
  auto size = api_->Render(renderContext, event, kEvtRenderEventValues, buffer);
  if (!size) {
    const Error& error = size.error();
    if (error.WindowsCode() == platform::kErrorInsufficientBuffer)
      return Fail(eventlog::InsufficientBufferError::Make(error, NeededOf(error)));
    return Fail(Error::Wrap("evtRenderProviderName", error));
  }
  // The rendered value holds an absolute address into this same memory, so it must be read from
  // `buffer` itself; a copy elsewhere would fail the range check in `offset`.
  return readString(buffer);
}

Result<EvtHandle> EventAPI::EvtOpenPublisherMetadata(EvtHandle session, std::string_view publisher,
                                                     std::uint32_t locale) {
  if (session != 0) return Fail(platform::WinError(platform::kErrorInvalidHandle));
  return api_->OpenPublisherMetadata(publisher, locale);
}

Result<std::string> EventAPI::EvtFormatMessage(EvtHandle publisherMetadata, EvtHandle event) {
  // Called with an empty buffer only to learn the size, which may arrive as a result or inside an
  // "insufficient buffer" error; both are accepted.
  auto sized = api_->FormatMessage(publisherMetadata, event, 0, kEvtFormatMessageEvent, {});
  std::size_t needed = 0;
  if (sized) {
    needed = *sized;
  } else if (sized.error().WindowsCode() == platform::kErrorInsufficientBuffer) {
    needed = NeededOf(sized.error());
  } else {
    return Fail(std::move(sized.error()));
  }
  // Needed 50 gives 120 bytes. The size is always even, as the conversion requires, and the vector
  // starts zeroed, so unused space after the text reads as its end.
  std::vector<std::byte> buffer(2 * (needed + 10));
  auto formatted = api_->FormatMessage(publisherMetadata, event, 0, kEvtFormatMessageEvent, buffer);
  if (!formatted) return Fail(std::move(formatted.error()));
  return UTF16BytesToString({reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
}

Status EventAPI::EvtClose(EvtHandle handle) {
  return api_->Close(handle);
}

EventAPI& ProcessEventAPI() {
  static std::mutex mutex;
  static EventAPI* bound = nullptr;
  std::lock_guard lock(mutex);
  // `bound` is set only after a successful load, so a call that throws leaves it null and the next
  // call tries again.
  if (bound == nullptr) {
    auto api = platform::LoadWevtApi();
    if (!api) throw std::runtime_error("the event log API is not available: " + api.error().Text());
    bound = new EventAPI(*std::move(api));
  }
  return *bound;
}

Result<std::string> getEventMessageUsingAPI(std::string_view channelName, std::uint64_t recordNumber,
                                            logging::Log& log) {
  // ProcessEventAPI() is evaluated here, outside the other overload's try block, so its exception
  // needs a handler of its own.
  try {
    return getEventMessageUsingAPI(ProcessEventAPI(), channelName, recordNumber, log, &ProcessUnfoundMessages());
  } catch (const std::exception& fault) {
    log.Error(kEventAPILabel, "", "Panic while querying event message,Error: %v, stack trace is %s",
              fault.what(), CurrentStackTrace());
  }
  return std::string();
}

Result<std::string> getEventMessageUsingAPI(EventAPI& api, std::string_view channelName,
                                            std::uint64_t recordNumber, logging::Log& log,
                                            UnfoundMessages* unfound) {
  try {
    return Lookup(api, channelName, recordNumber, log, unfound);
  } catch (const std::exception& fault) {
    log.Error(kEventAPILabel, "", "Panic while querying event message,Error: %v, stack trace is %s",
              fault.what(), CurrentStackTrace());
  } catch (...) {
    log.Error(kEventAPILabel, "", "Panic while querying event message,Error: %v, stack trace is %s",
              "unknown fault", CurrentStackTrace());
  }
  // An empty text counts as success; completeMessage then builds the message from the event's
  // data.
  return std::string();
}

}  // namespace quillon::processor
