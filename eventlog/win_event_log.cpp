/*
 * Reads one Windows Event Log channel through a pull subscription and turns batches of event
 * handles into Records. Open makes the signal event, the bookmark and the subscription; Read then
 * fetches handles, renders each event into renderBuf_, converts it to UTF-8 in outputBuf_, decodes
 * that text and attaches a bookmark. Close may run during a Read: mutex_ guards the handles and
 * flags they share, and while reading_ is set the release is left to Read. lastRead_ keeps the
 * position of the last record returned, so a subscription that must be opened again resumes there.
 */
#include "eventlog/win_event_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "eventlog/account.h"
#include "eventlog/event_xml.h"
#include "eventlog/query.h"
#include "platform/win_errors.h"

namespace quillon::eventlog {
namespace {

using platform::EvtHandle;
using platform::kNoEvtHandle;

constexpr std::string_view kAPIName = "wineventlog";

bool HasCode(const Error& error, std::uint32_t code) {
  return error.WindowsCode() == code;
}

// A system failure that asked for a larger buffer becomes an InsufficientBufferError of `bytes`.
Error WithRequiredSize(Error error, std::size_t bytes) {
  return InsufficientBufferError::Make(std::move(error), bytes);
}

// The size the failed call asked for, in that call's own unit: bytes from Render, UTF-16 units
// from FormatMessage. An error without the detail gives 0.
std::size_t NeededOf(const Error& error) {
  const auto* detail = error.Find<platform::BufferTooSmall>();
  return detail ? detail->Needed() : 0;
}

// Makes a text fit for an attribute value in quotes, where a bare quote would end the value early.
// Each input character is looked at once, so the ampersand of a replacement is not escaped again.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The span points into `buffer` and owns nothing: it must be used up before renderBuf_ is filled
// again or replaced. The caller keeps offset plus length within the buffer.
std::span<const std::uint8_t> AsBytes(const std::vector<std::byte>& buffer, std::size_t offset,
                                      std::size_t length) {
  return {reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset, length};
}

// Closes the event handles of one batch on every way out of Read.
class BatchHandles {
 public:
  BatchHandles(platform::WevtApi& api, std::vector<EvtHandle> handles)
      : api_(api), handles_(std::move(handles)) {}
  ~BatchHandles() {
    for (EvtHandle handle : handles_) (void)api_.Close(handle);
  }
  BatchHandles(const BatchHandles&) = delete;
  BatchHandles& operator=(const BatchHandles&) = delete;
  const std::vector<EvtHandle>& Handles() const { return handles_; }

 private:
  platform::WevtApi& api_;
  std::vector<EvtHandle> handles_;
};

}  // namespace

std::string BookmarkXMLForRecord(std::string_view channel, std::uint64_t recordId) {
  return fmt::format(
      R"(<BookmarkList><Bookmark Channel="{}" RecordId="{}" IsCurrent="True"/></BookmarkList>)",
      EscapeAttribute(channel), recordId);
}

// The lambda runs on the first call and the static keeps its outcome, a failure included: if the
// API cannot be loaded, later calls get the same error without another attempt. The copies handed
// out share one API object and one render context, so no reader may close that context.
Result<WinEventLogEnv> ProcessWinEventLogEnv() {
  static const Result<WinEventLogEnv> env = []() -> Result<WinEventLogEnv> {
    auto api = platform::LoadWevtApi();
    if (!api) return Fail(std::move(api.error()));
    WinEventLogEnv made;
    made.api = *api;
    const std::string paths[] = {std::string(kProviderNamePath)};
    // Without the context every event of the message path is dropped; that is reported per event.
    if (auto context = made.api->CreateRenderContext(paths, platform::kEvtRenderContextValues)) {
      made.providerNameContext = *context;
    }
    return made;
  }();
  return env;
}

// config_ is declared first and so initialised first; the members after it read config_, not the
// moved-from `setup`. Accounts, diagnostics and clock are kept as references, so objects passed in
// `env` must outlive the reader.
winEventLog::winEventLog(WinEventLogSetup setup, WinEventLogEnv env)
    : config_(std::move(setup.config)),
      query_(std::move(setup.query)),
      channelName_(config_.Name),
      logPrefix_(fmt::format("WinEventLog[{}]", config_.Name)),
      maxRead_(config_.BatchReadSize),
      plainXML_(config_.KeepsOwnRendering()),
      api_(std::move(env.api)),
      providerNameContext_(env.providerNameContext),
      accounts_(env.accounts ? *env.accounts : platform::LocalAccounts()),
      diagnostics_(env.diagnostics ? *env.diagnostics : Diagnostics::Process()),
      clock_(env.clock ? *env.clock : SystemClock::Instance()),
      renderBuf_(kInitialRenderBufferSize),
      outputBuf_(kInitialRenderBufferSize),
      undecodable_(config_.Name, env.log, env.clock, env.undecodableWarnings) {
  cache_ = newMessageFilesCache(
      channelName_,
      [this](const std::string&, const std::string& source) { return loadPublisherMetadata(source); },
      [api = api_](std::uintptr_t handle) { return api->Close(handle); },
      env.clock ? *env.clock : SystemClock::Instance(), diagnostics_);
}

// Must not run while a Read is under way: unlike Close, it does not leave the release to that
// Read.
winEventLog::~winEventLog() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  (void)releaseForGoodLocked();
}

// A failed open goes into the result's Err instead of being returned, so that the cache can keep
// it and RenderEvent can test it. A handle opened here is closed through the function given to the
// cache.
MessageFiles winEventLog::loadPublisherMetadata(const std::string& sourceName) {
  MessageFiles files;
  files.SourceName = sourceName;
  auto metadata = api_->OpenPublisherMetadata(sourceName, 0);
  if (!metadata) {
    files.Err = std::move(metadata.error());
  } else {
    files.Handles.push_back(FileHandle{.File = {}, .Handle = *metadata, .Err = std::nullopt});
  }
  return files;
}

std::weak_ptr<platform::EventObject> winEventLog::SignalEvent() {
  std::lock_guard lock(mutex_);
  return evt_;
}

// ---- opening and closing ----

Status winEventLog::Open(const EventLogState& /*state*/) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(fmt::format("{} the reader is closed", logPrefix_));
  return openLocked(nullptr);
}

// Needs mutex_ held. The starting point is the first of these that exists: the bookmark in
// `resumeFrom`, its record number, the configured record id. With none of them, IgnoreOlder
// narrows the query instead. A recovery before the first record was returned passes an empty
// `resumeFrom`, so the configured start applies again.
Status winEventLog::openLocked(const EventLogState* resumeFrom) {
  // A second Open replaces the subscription instead of leaking it.
  (void)closeSubscriptionLocked();

  auto signal = platform::EventObject::Create();
  if (!signal) return Fail(std::move(signal.error()));
  evt_ = std::move(*signal);

  std::string bookmarkXML;
  if (resumeFrom != nullptr && !resumeFrom->Bookmark.empty()) {
    bookmarkXML = resumeFrom->Bookmark;
  } else if (resumeFrom != nullptr && resumeFrom->RecordNumber != 0) {
    bookmarkXML = BookmarkXMLForRecord(channelName_, resumeFrom->RecordNumber);
  } else if (config_.SimpleQuery.RecordID != 0) {
    bookmarkXML = BookmarkXMLForRecord(channelName_, config_.SimpleQuery.RecordID);
  }
  if (bookmarkXML.empty() && config_.SimpleQuery.IgnoreOlder > std::chrono::nanoseconds::zero()) {
    // The look-back is measured now, as the reader subscribes, and stays put while a backlog is read:
    // an age relative to each read would drop the events the reader reaches late.
    const QueryConfig& settings = config_.SimpleQuery;
    // An IgnoreOlder of 72 hours gives a fixed time 72 hours before now. It is stored in query_,
    // so a later resume behind a bookmark keeps the same limit. If the query cannot be built, the
    // previous one stays.
    auto query = Build(eventlog::Query{.Log = config_.Name,
                             .IgnoreOlder = settings.IgnoreOlder,
                             .EventID = settings.EventID,
                             .Level = settings.Level,
                             .Provider = settings.Provider,
                             .CreatedSince = clock_.Now() - settings.IgnoreOlder});
    if (query) query_ = *std::move(query);
  }
  // Without a bookmark the subscription is attempted anyway and reports its own failure.
  auto bookmark = api_->CreateBookmark(bookmarkXML);
  bookmarkEvtHandle_ = bookmark ? *bookmark : kNoEvtHandle;

  diagnostics_.Debug("%s using subscription query=%s", logPrefix_, query_);
  auto subscription =
      api_->Subscribe(evt_, "", query_, bookmarkEvtHandle_, platform::kEvtSubscribeStartAfterBookmark);
  // evt_ and the bookmark handle stay set after a failure here; the next closeSubscriptionLocked
  // lets them go.
  if (!subscription) return Fail(std::move(subscription.error()));
  subscription_ = *subscription;
  return Ok();
}

std::optional<std::uint64_t> winEventLog::OldestRecordNumber() {
  auto oldest = api_->OldestRecordNumber(channelName_);
  if (!oldest) return std::nullopt;
  return *oldest;
}

// Needs mutex_ held and may be called with nothing open: a closed handle is set to kNoEvtHandle,
// so a second call does not close it twice. The status returned is that of closing the
// subscription.
Status winEventLog::closeSubscriptionLocked() {
  if (bookmarkEvtHandle_ != kNoEvtHandle) {
    (void)api_->Close(bookmarkEvtHandle_);
    bookmarkEvtHandle_ = kNoEvtHandle;
  }
  // A waiting Read holds its own reference to the signal event; this one goes.
  evt_.reset();
  if (subscription_ == kNoEvtHandle) return Ok();
  Status closed = api_->Close(subscription_);
  subscription_ = kNoEvtHandle;
  return closed;
}

// Reached from Close, from a Read that ends after Close, and from the destructor; released_ lets
// the first of them do the work. Needs mutex_ held and no Read still using the handles.
Status winEventLog::releaseForGoodLocked() {
  if (released_) return Ok();
  released_ = true;
  if (eventBookmark_ != kNoEvtHandle) {
    (void)api_->Close(eventBookmark_);
    eventBookmark_ = kNoEvtHandle;
  }
  Status closed = closeSubscriptionLocked();
  cache_->Close();
  return closed;
}

// The flags are set before the signal, so a Read woken by it finds the reader closed. closing_
// repeats closed_ as an atomic, which Read can test between two events without taking mutex_.
Status winEventLog::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Ok();
  closed_ = true;
  closing_.store(true);
  diagnostics_.Debug("%s Closing handle", logPrefix_);
  if (evt_) (void)evt_->Set();
  // The reading task still uses the handles: it releases them as it leaves Read.
  if (reading_) return Ok();
  return releaseForGoodLocked();
}

// ---- reading ----

Result<std::vector<EvtHandle>> winEventLog::eventHandles(int maxHandles) {
  if (maxHandles < 1) return Fail("maxHandles must be greater than 0");
  std::vector<EvtHandle> handles(static_cast<std::size_t>(maxHandles));
  // subscription_ is read without mutex_, because Close leaves the handles in place while reading_
  // is set. The zero timeout makes the call return at once; waiting happens on the signal event
  // below, where Close can end it.
  auto count = api_->Next(subscription_, handles, 0, 0);
  if (count) {
    if (maxHandles < maxRead_) {
      diagnostics_.Debug(
          "%s Recovered from RPC_S_INVALID_BOUND error (errno 1734) by decreasing batch_read_size to %v",
          logPrefix_, maxHandles);
    }
    handles.resize(*count);
    return handles;
  }
  const Error& error = count.error();
  // Both codes are taken to mean that nothing is ready. After the wait an empty batch goes back
  // instead of a new fetch: the caller's next Read fetches the events or sees that the reader was
  // closed.
  if (HasCode(error, platform::kErrorNoMoreItems) || HasCode(error, platform::kErrorInvalidOperation)) {
    diagnostics_.Detail("%s No more events. Waiting...", logPrefix_);
    platform::EventObjectPtr signal;
    {
      std::lock_guard lock(mutex_);
      // The copied reference keeps the event object alive during the wait. mutex_ must be free by
      // then, or the Close that has to wake this task would block on it.
      signal = evt_;
    }
    if (!signal) return std::vector<EvtHandle>{};
    if (auto waited = signal->Wait(); !waited) return Fail(std::move(waited.error()));
    return std::vector<EvtHandle>{};
  }
  // Subscribes anew and tries half the batch: from 100 that is 50, 25, 12, 6, 3, 1 and then 0,
  // which the check at the top rejects. The inner block gives mutex_ back before the recursive
  // call, which may lock it again. The next Read starts from maxRead_ once more.
  if (HasCode(error, platform::kRpcInvalidBound)) {
    {
      // Tested under mutex_ because Close sets the signal event it finds; one created after that
      // would not be set by it, and Read could go on waiting.
      std::lock_guard lock(mutex_);
      // Closed meanwhile: do not open again.
      if (closed_) return std::vector<EvtHandle>{};
      if (auto closed = closeSubscriptionLocked(); !closed) {
        return Fail(Error::Wrap("failed to recover from RPC_S_INVALID_BOUND", std::move(closed.error())));
      }
      // Resume behind the last event returned, so that none comes twice.
      if (auto opened = openLocked(&lastRead_); !opened) {
        return Fail(Error::Wrap("failed to recover from RPC_S_INVALID_BOUND", std::move(opened.error())));
      }
    }
    return eventHandles(maxHandles / 2);
  }
  diagnostics_.Warn("%s EventHandles returned error %v", logPrefix_, error.Text());
  return Fail(error);
}

Result<std::vector<Record>> winEventLog::Read() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::vector<Record>{};
    reading_ = true;
  }
  // Runs on each way out of Read from here on. It is declared before `batch`, so the batch's event
  // handles are closed first and the subscription after them. If Close came meanwhile, the release
  // it left behind happens here.
  struct LeaveRead {
    winEventLog& reader;
    ~LeaveRead() {
      std::lock_guard lock(reader.mutex_);
      reader.reading_ = false;
      if (reader.closed_) (void)reader.releaseForGoodLocked();
    }
  } leave{*this};

  auto fetched = eventHandles(maxRead_);
  if (!fetched) return Fail(std::move(fetched.error()));
  std::vector<Record> records;
  if (fetched->empty()) return records;
  BatchHandles batch(*api_, *std::move(fetched));
  diagnostics_.Detail("%s EventHandles returned %d handles", logPrefix_, batch.Handles().size());

  records.reserve(batch.Handles().size());
  // Accounts are looked up afresh for each batch, so a failed lookup is remembered for one batch
  // at most.
  batchAccounts_.clear();
  for (EvtHandle event : batch.Handles()) {
    if (closing_.load(std::memory_order_relaxed)) break;
    outputBuf_.Reset();
    Status rendered = render(event);
    // An event that needs 40000 bytes fails against the initial 16384; renderBuf_ is replaced by
    // one of the size asked for and the event is rendered once more. The larger buffer stays for
    // later events. A second failure is not retried.
    if (!rendered) {
      if (const auto* small = rendered.error().Find<InsufficientBufferError>()) {
        diagnostics_.Detail("%s Increasing render buffer size to %d", logPrefix_, small->RequiredSize);
        renderBuf_ = std::vector<std::byte>(small->RequiredSize);
        outputBuf_.Reset();
        rendered = render(event);
      }
    }
    // A failure that left text in outputBuf_ does not lose the event yet: the text is decoded and
    // the error ends up in RenderErr. Without text there is nothing to decode.
    if (!rendered && outputBuf_.Len() == 0) {
      diagnostics_.Error("%s Dropping event with rendering error. %v", logPrefix_, rendered.error().Text());
      undecodable_.Report(std::nullopt, "it cannot be rendered: " + rendered.error().Text());
      continue;
    }
    // Built in its place in the batch, so the decoded fields are moved once.
    Record& record = records.emplace_back();
    if (auto built = buildRecordFromXML(outputBuf_.View(), rendered ? nullptr : &rendered.error(), record);
        !built) {
      records.pop_back();
      diagnostics_.Error("%s Dropping event. %v", logPrefix_, built.error().Text());
      // The outer error quotes the whole XML; its cause, when there is one, gives the reason
      // alone.
      const Error& reason = built.error().Cause() != nullptr ? *built.error().Cause() : built.error();
      undecodable_.Report(RecordIdInText(outputBuf_.View()), reason.Text());
      continue;
    }
    auto [bookmark, bookmarkError] = createBookmarkFromEvent(event);
    if (bookmarkError)
      diagnostics_.Warn("%s failed creating bookmark: %v", logPrefix_, bookmarkError->Text());
    // A failed bookmark does not cost the record: openLocked can still resume from RecordNumber
    // when Bookmark is empty.
    record.Offset = EventLogState{.Name = channelName_,
                                  .RecordNumber = record.RecordID,
                                  .Timestamp = record.TimeCreated.SystemTime,
                                  .Bookmark = std::move(bookmark)};
  }
  // The position behind the last record returned; nothing reads it before this Read returns.
  if (!records.empty()) lastRead_ = records.back().Offset;
  diagnostics_.Debug("%s Read() is returning %d records", logPrefix_, records.size());
  return records;
}

// ---- rendering ----

Status winEventLog::render(EvtHandle event) {
  return plainXML_ ? RenderEventXML(event) : RenderEvent(event);
}

// Leaves the UTF-16 text in renderBuf_ and writes UTF-8 to `out`. Too small a buffer becomes an
// InsufficientBufferError, on which Read enlarges renderBuf_ for an event.
Status winEventLog::RenderXMLInto(EvtHandle handle, std::uint32_t flags, ByteWriter& out) {
  auto size = api_->Render(kNoEvtHandle, handle, flags, renderBuf_);
  if (!size) {
    if (HasCode(size.error(), platform::kErrorInsufficientBuffer))
      return Fail(WithRequiredSize(size.error(), NeededOf(size.error())));
    return Fail(std::move(size.error()));
  }
  // buffer_used becomes the length of a span over renderBuf_, so a larger figure would read past
  // its end.
  if (size->buffer_used > renderBuf_.size()) {
    return Fail(fmt::format(
        "Windows EvtRender reported that wrote {} bytes to the buffer, but the buffer can only hold {} bytes",
        size->buffer_used, renderBuf_.size()));
  }
  return UTF16ToUTF8Bytes(AsBytes(renderBuf_, 0, size->buffer_used), out);
}

Status winEventLog::RenderEventXML(EvtHandle event) {
  return RenderXMLInto(event, platform::kEvtRenderEventXml, outputBuf_);
}

// Gives an empty string when the event names no provider. The first eight bytes rendered are the
// address of the name, which itself lies in the same buffer.
Result<std::string> winEventLog::evtRenderProviderName(EvtHandle event) {
  auto size = api_->Render(providerNameContext_, event, platform::kEvtRenderEventValues, renderBuf_);
  if (!size) {
    const Error& error = size.error();
    if (HasCode(error, platform::kErrorInsufficientBuffer))
      return Fail(WithRequiredSize(error, NeededOf(error)));
    return Fail(Error::WrapHidden("evtRenderProviderName " + error.Text(), error));
  }
  if (renderBuf_.size() < sizeof(std::uint64_t)) return Fail("evtRenderProviderName: no value rendered");
  std::uint64_t address = 0;
  // Puts the address together from its bytes, lowest first: 10 20 followed by zeros gives 0x2010.
  for (int i = 7; i >= 0; --i) address = (address << 8) | std::to_integer<std::uint64_t>(renderBuf_[i]);
  if (address == 0) return std::string();
  const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(renderBuf_.data()));
  const std::uint64_t end = start + renderBuf_.size();
  // The lower bound is tested first, since the subtraction would wrap for an address before the
  // buffer. With 16384 bytes at 0x1000, the address 0x1010 gives offset 16 and leaves 16368 bytes;
  // an odd remainder is rounded down to whole UTF-16 units.
  if (address < start || address - start > renderBuf_.size()) {
    return Fail(
        fmt::format("Invalid pointer {:x}. Cannot dereference an address outside of the buffer [{:x}:{:x}].",
                    address, start, end));
  }
  const std::size_t offset = address - start;
  auto name = UTF16BytesToString(AsBytes(renderBuf_, offset, (renderBuf_.size() - offset) & ~std::size_t{1}));
  if (!name) return Fail(std::move(name.error()));
  return std::move(name->text);
}

Status winEventLog::RenderEvent(EvtHandle event) {
  auto provider = evtRenderProviderName(event);
  if (!provider) return Fail(std::move(provider.error()));

  MessageFiles files = cache_->get(*provider);
  if (files.Err) {
    // The cache remembers that the provider's metadata could not be opened: it is not asked for again
    // with every event of the provider. The event comes in its plain XML, as it would after that
    // failure (a forwarded event's carries its own rendering).
    return RenderEventXML(event);
  }
  EvtHandle metadata = kNoEvtHandle;
  if (!files.Err && !files.Handles.empty()) metadata = files.Handles.front().Handle;

  Status formatted = FormatEventString(event, *provider, metadata);
  if (formatted) return formatted;
  // A larger buffer can still bring the message, so this goes back to Read for its retry instead
  // of falling to plain XML.
  if (formatted.error().Is<InsufficientBufferError>()) return formatted;
  // Without the publisher's texts the event still comes, in its plain XML.
  outputBuf_.Reset();
  return RenderEventXML(event);
}

// Uses the cached handle, or opens the metadata for this one call when there is none. `opened`
// holds only a handle made here, so the cached one is left for later events.
Status winEventLog::FormatEventString(EvtHandle event, const std::string& provider, EvtHandle metadata) {
  EvtHandle opened = kNoEvtHandle;
  if (metadata == kNoEvtHandle) {
    auto open = api_->OpenPublisherMetadata(provider, 0);
    if (!open) return Fail(std::move(open.error()));
    opened = metadata = *open;
  }
  auto units = api_->FormatMessage(metadata, event, 0, platform::kEvtFormatMessageXml, renderBuf_);
  if (opened != kNoEvtHandle) (void)api_->Close(opened);
  if (!units) {
    const Error& error = units.error();
    // The size asked for counts UTF-16 units: 9000 units need a buffer of 18000 bytes.
    if (HasCode(error, platform::kErrorInsufficientBuffer))
      return Fail(WithRequiredSize(error, 2 * NeededOf(error)));
    return Fail(error);
  }
  // Units become bytes, 300 units being 600, capped at the even part of renderBuf_.
  const std::size_t bytes =
      std::min<std::size_t>(2 * std::size_t{*units}, renderBuf_.size() & ~std::size_t{1});
  return UTF16ToUTF8Bytes(AsBytes(renderBuf_, 0, bytes), outputBuf_);
}

Status winEventLog::renderBookmarkXML(EvtHandle bookmark, ByteWriter& out) {
  return RenderXMLInto(bookmark, platform::kEvtRenderBookmark, out);
}

// One bookmark handle is reused: UpdateBookmark moves it to `event` before it is rendered. That
// overwrites renderBuf_, which the event no longer needs once its text is in outputBuf_.
winEventLog::BookmarkText winEventLog::createBookmarkFromEvent(EvtHandle event) {
  if (eventBookmark_ == kNoEvtHandle) {
    auto bookmark = api_->CreateBookmark("");
    if (!bookmark) return {"", std::move(bookmark.error())};
    eventBookmark_ = *bookmark;
  }
  if (auto updated = api_->UpdateBookmark(eventBookmark_, event); !updated)
    return {"", std::move(updated.error())};
  // Converted straight into the record's text, leaving the event XML in the output buffer alone.
  StringWriter text;
  BookmarkText result;
  if (auto rendered = renderBookmarkXML(eventBookmark_, text); !rendered)
    result.error = std::move(rendered.error());
  result.text = std::move(text.text);
  return result;
}

// Failed lookups are remembered too, so an unknown SID is asked for once in a batch however many
// events carry it. The lookup fills a copy, so on failure `sid` keeps just its identifier.
Status winEventLog::populateAccount(SID& sid) {
  if (sid.Identifier.empty()) return Ok();
  auto known = std::find_if(batchAccounts_.begin(), batchAccounts_.end(),
                            [&](const KnownAccount& account) { return account.sid == sid.Identifier; });
  if (known == batchAccounts_.end()) {
    KnownAccount looked_up{.sid = sid.Identifier};
    SID filled{.Identifier = sid.Identifier};
    if (auto populated = PopulateAccount(&filled, accounts_); !populated) {
      looked_up.error = std::move(populated.error());
    } else {
      looked_up.name = std::move(filled.Name);
      looked_up.domain = std::move(filled.Domain);
      looked_up.type = filled.Type;
    }
    // Growing the vector may invalidate `known`, so it is taken anew from insert.
    known = batchAccounts_.insert(batchAccounts_.end(), std::move(looked_up));
  }
  if (known->error) return Fail(*known->error);
  sid.Name = known->name;
  sid.Domain = known->domain;
  sid.Type = known->type;
  return Ok();
}

// Undecodable XML fails the record; a failed account lookup is merely logged, and a rendering
// error is noted in the record.
Status winEventLog::buildRecordFromXML(std::string_view xml, const Error* renderError, Record& record) {
  if (auto decoded = UnmarshalEventXML(xml, record); !decoded) {
    // The decoder's error stays reachable as the cause: it is the reason reported without the XML.
    return Fail(
        Error::WrapHidden(fmt::format("Failed to unmarshal XML='{}'. {}", xml, decoded.error().Text()),
                          decoded.error()));
  }
  if (auto populated = populateAccount(record.User); !populated) {
    diagnostics_.Debug("%s SID %s account lookup failed. %v", logPrefix_, record.User.Identifier,
                       populated.error().Text());
  }
  // An error code carried by the event itself wins over this reader's own rendering failure.
  if (record.RenderErrorCode != 0) {
    record.RenderErr = platform::WinErrorText(record.RenderErrorCode);
  } else if (renderError != nullptr) {
    record.RenderErr = renderError->Text();
  }
  if (record.Level.empty()) record.Level = EventLevelName(record.LevelRaw);
  // Tested first because FormatFields would otherwise build its text even with details switched
  // off.
  if (diagnostics_.DetailEnabled())
    diagnostics_.Detail("%s XML=%s Event=%+v", logPrefix_, xml,
                        FormatFields(static_cast<const Event&>(record)));

  record.API = kAPIName;
  if (config_.IncludeXML) record.XML = xml;
  return Ok();
}

// An API given in `env` is used with the context given beside it. Without one both come from the
// process, as a render context belongs with the API that made it; the other members of `env` are
// kept.
Result<std::unique_ptr<winEventLog>> newWinEventLog(const ConfigTree& tree, WinEventLogEnv env) {
  auto setup = PrepareWinEventLog(tree);
  if (!setup) return Fail(std::move(setup.error()));
  if (!env.api) {
    auto process = ProcessWinEventLogEnv();
    if (!process) return Fail(std::move(process.error()));
    env.api = process->api;
    env.providerNameContext = process->providerNameContext;
  }
  return std::make_unique<winEventLog>(*std::move(setup), std::move(env));
}

}  // namespace quillon::eventlog
