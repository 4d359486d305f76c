#include "platform/standin/wevt_standin.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/standin/change_marker.h"
#include "platform/standin/event_query.h"
#include "platform/standin/text.h"
#include "platform/win_errors.h"

namespace quillon::platform::standin {
namespace {

// Rows read from the store per step while looking for selected events.
constexpr std::size_t kScanChunk = 256;
// Events read ahead and closed that wait for the read-ahead thread to free them, at most.
constexpr std::size_t kSpentBound = 1024;
// How long Next waits for a batch that is being read ahead before it reads the batch itself.
constexpr std::chrono::milliseconds kReadAheadPatience{5};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unexpected<Error> WinFail(std::uint32_t code) {
  return std::unexpected(WinError(code));
}

std::unexpected<Error> TooSmall(std::uint32_t needed) {
  return std::unexpected(
      WinError(kErrorInsufficientBuffer).WithDetail(std::make_shared<BufferTooSmall>(needed)));
}

// Writes UTF-16 units as little-endian bytes.
void PutUtf16(std::byte* out, std::u16string_view units) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
  } else {
    for (char16_t unit : units) {
      *out++ = static_cast<std::byte>(unit & 0xFF);
      *out++ = static_cast<std::byte>(unit >> 8);
    }
  }
}

void PutLe(std::byte* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- handle objects ------------------------------------------------------------------------

struct PublisherObject {
  Publisher publisher;
};

// An event as the read-ahead thread hands it over: with the event XML and the texts of the
// publisher that the caller formatted this provider's events with last, when there was one.
struct PreparedEvent {
  StoredEvent event;
  std::u16string rendered_xml;
  std::shared_ptr<const PublisherObject> rendered_with;
};

struct SubscriptionObject;

struct EventObject_ {
  StoredEvent event;
  // Prepared by the read-ahead thread for FormatMessage with `rendered_with`'s handle.
  std::u16string rendered_xml;
  std::shared_ptr<const PublisherObject> rendered_with;
  // The subscription that returned it. When it was read ahead, the event's memory goes back to the
  // read-ahead thread that took it once the last holder lets go of the event (in the destructor:
  // the reference count orders that after every use).
  std::weak_ptr<SubscriptionObject> subscription;
  bool read_ahead = false;

  EventObject_() = default;
  EventObject_(const EventObject_&) = delete;
  EventObject_& operator=(const EventObject_&) = delete;
  ~EventObject_();
};

struct BookmarkObject {
  std::mutex mutex;
  // Channel (lower case) → (channel as written, record number).
  std::map<std::string, std::pair<std::string, std::uint64_t>> positions;
  std::string current_channel;  // lower case; the channel last updated
};

enum class ValueKind {
  kProviderName,
  kChannel,
  kComputer,
  kEventId,
  kLevel,
  kTask,
  kOpcode,
  kKeywords,
  kRecordId,
  kTimeCreated,
  kUserId
};

struct RenderContextObject {
  std::vector<ValueKind> values;
};

struct SubscriptionObject {
  EventQuery query;
  std::int64_t channel_id = 0;
  EventObjectPtr signal;
  std::mutex mutex;
  std::uint64_t position = 0;      // the last record handed out or passed over
  std::uint64_t checked_upto = 0;  // the watcher looked at everything up to here
  bool closed = false;
  // Read ahead of the caller: selected events after `position`, and the position behind the last
  // row the reading looked at. Taken by the next Next while `position` has not moved.
  std::size_t ahead_wanted = 0;  // a batch of this size is asked for and not yet read
  std::vector<PreparedEvent> ahead;
  std::uint64_t ahead_from = 0;
  std::uint64_t ahead_end = 0;
  // Events read ahead whose handles were closed, for the read-ahead thread to free (memory freed
  // on another thread than the one that took it makes both wait on the allocator).
  std::mutex spent_mutex;
  std::vector<PreparedEvent> spent;
  // Per provider, the publisher handle the caller formatted its events' XML with last: the
  // read-ahead thread prepares that rendering.
  std::mutex hints_mutex;
  std::unordered_map<std::string, std::shared_ptr<const PublisherObject>> publisher_hints;
  bool queued = false;         // waits for the read-ahead thread
  bool reading_ahead = false;  // the read-ahead thread is reading the next batch
  std::condition_variable read_ahead_done;
};

EventObject_::~EventObject_() {
  auto owner = read_ahead ? subscription.lock() : nullptr;
  if (owner == nullptr) return;
  try {
    std::lock_guard spent_lock(owner->spent_mutex);
    // A read-ahead thread that gets no time to free them does not make them pile up: past the
    // bound, the event is freed here.
    if (owner->spent.size() < kSpentBound) {
      owner->spent.push_back(
          PreparedEvent{std::move(event), std::move(rendered_xml), std::move(rendered_with)});
    }
  } catch (const std::exception&) {
    // No room to hand it back: it is freed here.
  }
}

struct ResultSetObject {
  EventQuery query;
  std::int64_t channel_id = 0;
  bool reverse = false;
  std::mutex mutex;
  std::uint64_t cursor = 0;
};

using HandleObject = std::variant<std::shared_ptr<EventObject_>, std::shared_ptr<BookmarkObject>,
                                  std::shared_ptr<RenderContextObject>, std::shared_ptr<PublisherObject>,
                                  std::shared_ptr<SubscriptionObject>, std::shared_ptr<ResultSetObject>>;

EventFacts FactsOf(const StoredEvent& event) {
  EventFacts facts;
  facts.provider = event.provider;
  facts.event_id = event.event_id;
  facts.level = event.level;
  facts.task = event.task;
  facts.opcode = event.opcode;
  facts.keywords = event.keywords;
  facts.record_id = event.record_id;
  facts.time_created_ns = event.time_created_ns;
  return facts;
}

EventFields FieldsOf(const StoredEvent& event) {
  EventFields fields;
  fields.provider = event.provider;
  fields.event_id = event.event_id;
  fields.level = event.level;
  fields.task = event.task;
  fields.opcode = event.opcode;
  fields.keywords = event.keywords;
  fields.record_id = event.record_id;
  fields.time_created_ns = event.time_created_ns;
  fields.channel = event.channel;
  fields.computer = event.computer;
  fields.user_sid = event.user_sid;
  return fields;
}

// What formatting the event's message takes: decoded from what the store keeps beside the event, or
// read out of the XML for events stored without it.
Result<MessageInputs> MessageInputsFor(const StoredEvent& event) {
  if (event.message_inputs) return event.message_inputs->Decode();
  auto read = MessageInputsOf(event.xml);
  if (!read) return WinFail(kErrorInvalidData);
  return read;
}

// The event XML with the RenderingInfo that the publisher's texts give; empty for an event that
// carries its own (a forwarded event).
Result<std::string> XmlWithRenderingInfo(const StoredEvent& event, const Publisher& publisher) {
  // Whether the event carries its own needs no decoding of its insertion strings.
  if (event.message_inputs && event.message_inputs->has_rendering_info) return std::string();
  auto inputs = MessageInputsFor(event);
  if (!inputs) return std::unexpected(inputs.error());
  if (inputs->has_rendering_info) return std::string();
  auto xml =
      WithRenderingInfo(event.xml, RenderingFor(&publisher, FieldsOf(event), inputs->insertion_strings));
  if (!xml) return WinFail(kErrorInvalidData);
  return xml;
}

Result<ValueKind> ValueKindOf(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  static constexpr std::pair<std::string_view, ValueKind> kPaths[] = {
      {"Event/System/Provider/@Name", ValueKind::kProviderName},
      {"Event/System/Channel", ValueKind::kChannel},
      {"Event/System/Computer", ValueKind::kComputer},
      {"Event/System/EventID", ValueKind::kEventId},
      {"Event/System/Level", ValueKind::kLevel},
      {"Event/System/Task", ValueKind::kTask},
      {"Event/System/Opcode", ValueKind::kOpcode},
      {"Event/System/Keywords", ValueKind::kKeywords},
      {"Event/System/EventRecordID", ValueKind::kRecordId},
      {"Event/System/TimeCreated/@SystemTime", ValueKind::kTimeCreated},
      {"Event/System/Security/@UserID", ValueKind::kUserId},
  };
  for (const auto& [known, kind] : kPaths) {
    if (path == known) return kind;
  }
  return WinFail(kErrorEvtInvalidQuery);
}

// Bookmark XML: <BookmarkList><Bookmark Channel='..' RecordId='..' IsCurrent='true'/></BookmarkList>.
Status ParseBookmarkXml(std::string_view xml, BookmarkObject& bookmark) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return WinFail(kErrorInvalidParameter);
  pugi::xml_node list = document.document_element();
  if (std::string_view(list.name()) != "BookmarkList") return WinFail(kErrorInvalidParameter);
  for (pugi::xml_node entry : list.children("Bookmark")) {
    std::string_view channel = entry.attribute("Channel").value();
    std::string_view record_text = entry.attribute("RecordId").value();
    std::uint64_t record_id = 0;
    auto [end, error] =
        std::from_chars(record_text.data(), record_text.data() + record_text.size(), record_id);
    if (channel.empty() || error != std::errc() || end != record_text.data() + record_text.size()) {
      return WinFail(kErrorInvalidParameter);
    }
    bookmark.positions[Lower(channel)] = {std::string(channel), record_id};
    std::string_view is_current = entry.attribute("IsCurrent").value();
    if (bookmark.current_channel.empty() || Lower(is_current) == "true")
      bookmark.current_channel = Lower(channel);
  }
  return Ok();
}

std::string BookmarkXml(BookmarkObject& bookmark) {
  std::lock_guard lock(bookmark.mutex);
  // Room for the list and each entry, so that it is written without growing.
  std::size_t room = 48;
  for (const auto& [key, position] : bookmark.positions) room += 80 + position.first.size();
  std::string xml;
  xml.reserve(room);
  xml = "<BookmarkList>\r\n";
  for (const auto& [key, position] : bookmark.positions) {
    char record_id[24];
    const auto written = std::to_chars(record_id, record_id + sizeof record_id, position.second);
    xml += "  <Bookmark Channel='";
    xml += EscapeAttribute(position.first);
    xml += "' RecordId='";
    xml.append(record_id, written.ptr);
    xml += key == bookmark.current_channel ? "' IsCurrent='true'/>\r\n" : "' IsCurrent='false'/>\r\n";
  }
  xml += "</BookmarkList>";
  return xml;
}

}  // namespace

struct StandinWevtApi::Impl {
  std::unique_ptr<EventStore> store;          // serves the callers
  std::unique_ptr<EventStore> watcher_store;  // serves the watcher thread
  std::unique_ptr<ChangeMarkerWatch> watcher;

  mutable std::mutex handles_mutex;
  std::unordered_map<EvtHandle, HandleObject> handles;
  EvtHandle next_handle = 0x1000;

  std::mutex subscriptions_mutex;
  std::vector<std::weak_ptr<SubscriptionObject>> subscriptions;

  // The event log service fills a subscriber's buffer in a process of its own while the subscriber
  // works through what it has; here a thread of the stand-in plays that part. After a caller has
  // taken a full batch, the next one is read on this thread; started with the first such batch.
  std::mutex read_ahead_mutex;
  std::condition_variable read_ahead_wake;
  std::deque<std::weak_ptr<SubscriptionObject>> read_ahead_queue;
  bool read_ahead_stopping = false;
  std::thread read_ahead_thread;
  std::unique_ptr<EventStore> read_ahead_store;  // the read-ahead thread's own connection

  std::mutex faults_mutex;
  std::optional<std::uint32_t> max_batch;
  std::uint32_t invalid_operations = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::uint32_t> render_failures;  // (channel lower, record)
  std::set<std::string> missing_metadata;                                          // lower-case providers
  bool service_down = false;
  // Another process (quillon-evt outage) declares the service away with a file beside the store;
  // looked at whenever the store's change marker is touched.
  std::filesystem::path outage_marker;
  bool marker_down = false;

  bool ServiceDown() {
    std::lock_guard lock(faults_mutex);
    return service_down || marker_down;
  }
  // Whether the outage marker is there now; a service that goes away wakes every subscriber, whose
  // next call then fails as it would when the real service stops.
  bool RefreshOutage() {
    std::error_code ignored;
    const bool down = !outage_marker.empty() && std::filesystem::exists(outage_marker, ignored);
    bool began = false;
    {
      std::lock_guard lock(faults_mutex);
      began = down && !marker_down;
      marker_down = down;
    }
    return began;
  }

  EvtHandle Add(HandleObject object) {
    std::lock_guard lock(handles_mutex);
    EvtHandle handle = next_handle++;
    handles.emplace(handle, std::move(object));
    return handle;
  }

  template <typename T>
  Result<std::shared_ptr<T>> Get(EvtHandle handle) {
    std::lock_guard lock(handles_mutex);
    auto found = handles.find(handle);
    if (found == handles.end()) return WinFail(kErrorInvalidHandle);
    auto* object = std::get_if<std::shared_ptr<T>>(&found->second);
    if (object == nullptr) return WinFail(kErrorInvalidHandle);
    return *object;
  }

  std::optional<HandleObject> Find(EvtHandle handle) {
    std::lock_guard lock(handles_mutex);
    auto found = handles.find(handle);
    if (found == handles.end()) return std::nullopt;
    return found->second;
  }

  Result<ChannelInfo> Channel(std::string_view name) {
    auto channel = store->FindChannel(name);
    if (!channel) return std::unexpected(Error::Wrap("event store", channel.error()));
    if (!*channel) return WinFail(kErrorEvtChannelNotFound);
    return **channel;
  }

  // Whether events after the subscription's position are selected; run by the watcher thread.
  void Check(SubscriptionObject& subscription) {
    std::uint64_t from;
    {
      std::lock_guard lock(subscription.mutex);
      if (subscription.closed) return;
      from = std::max(subscription.position, subscription.checked_upto);
    }
    std::int64_t now = NowNs();
    bool found = false;
    const RecordRange& records = subscription.query.Records();
    std::uint64_t scanned = records.first > 0 ? std::max(from, records.first - 1) : from;
    while (!found) {
      auto rows = watcher_store->ReadForward(subscription.channel_id, scanned, kScanChunk, records.last);
      if (!rows || rows->empty()) break;
      for (const StoredEvent& row : *rows) {
        scanned = row.record_id;
        if (subscription.query.Matches(FactsOf(row), now)) {
          found = true;
          break;
        }
      }
    }
    std::lock_guard lock(subscription.mutex);
    if (subscription.closed) return;
    subscription.checked_upto = std::max(subscription.checked_upto, scanned);
    // Set under the lock: once Close has marked the subscription closed and let go of the caller's
    // event, no check still holds the event.
    if (found) (void)subscription.signal->Set();
  }

  void CheckAll() {
    const bool outage_began = RefreshOutage();
    std::vector<std::shared_ptr<SubscriptionObject>> live;
    {
      std::lock_guard lock(subscriptions_mutex);
      std::erase_if(subscriptions, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : subscriptions) {
        if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
      }
    }
    if (outage_began) {
      for (const auto& subscription : live) {
        std::lock_guard lock(subscription->mutex);
        if (!subscription->closed) (void)subscription->signal->Set();
      }
      return;
    }
    for (const auto& subscription : live) Check(*subscription);
  }

  // Reads up to `wanted` selected events after `position` (ascending) or before it (descending),
  // moving `position` past every row looked at.
  Result<std::vector<StoredEvent>> Collect(const EventQuery& query, std::int64_t channel_id,
                                           std::uint64_t& position, bool reverse, std::size_t wanted) {
    return Collect(*store, query, channel_id, position, reverse, wanted);
  }
  static Result<std::vector<StoredEvent>> Collect(EventStore& store, const EventQuery& query,
                                                  std::int64_t channel_id, std::uint64_t& position,
                                                  bool reverse, std::size_t wanted) {
    std::vector<StoredEvent> selected;
    std::int64_t now = NowNs();
    // Only the records the query can select are read: those before its first (after its last, going
    // backwards) are passed over through their keys.
    const RecordRange& records = query.Records();
    if (records.Empty()) return selected;
    if (!reverse && records.first > 0) {
      position = std::max(position, records.first - 1);
    } else if (reverse && records.last != kLastRecord) {
      position = std::min(position, records.last + 1);
    }
    // First as many rows as are wanted, which is all it takes when the query selects them all;
    // rows read past the last one handed out would be read again by the next call.
    std::size_t chunk = wanted;
    while (selected.size() < wanted) {
      auto rows = reverse ? store.ReadBackward(channel_id, position, chunk, records.first)
                          : store.ReadForward(channel_id, position, chunk, records.last);
      if (!rows) return std::unexpected(Error::Wrap("event store", rows.error()));
      for (StoredEvent& row : *rows) {
        position = row.record_id;
        if (query.Matches(FactsOf(row), now)) {
          selected.push_back(std::move(row));
          if (selected.size() == wanted) break;
        }
      }
      if (rows->size() < chunk) break;
      chunk = std::max(wanted - selected.size(), kScanChunk);
    }
    return selected;
  }

  // Hands the subscription to the read-ahead thread, which frees what the caller took from it and,
  // when `wanted` is not 0, reads the next batch after its position. The caller holds its lock.
  void HandToReadAhead(const std::shared_ptr<SubscriptionObject>& subscription, std::size_t wanted) {
    if (wanted != 0) subscription->ahead_wanted = wanted;
    if (subscription->queued) return;
    std::lock_guard lock(read_ahead_mutex);
    if (read_ahead_stopping) return;
    if (!read_ahead_thread.joinable()) {
      try {
        read_ahead_thread = std::thread([this] { RunReadAhead(); });
      } catch (const std::system_error&) {
        // No thread to spare: the caller reads every batch itself, as without reading ahead.
        subscription->ahead_wanted = 0;
        return;
      }
    }
    subscription->queued = true;
    read_ahead_queue.push_back(subscription);
    read_ahead_wake.notify_one();
  }

  void RunReadAhead() {
    // A connection of its own: reading ahead never waits for the callers' connection, nor they for it.
    auto opened = EventStore::Open(store->Path());
    if (!opened) return;  // callers read every batch themselves
    read_ahead_store = *std::move(opened);
    while (true) {
      std::shared_ptr<SubscriptionObject> subscription;
      {
        std::unique_lock lock(read_ahead_mutex);
        read_ahead_wake.wait(lock, [&] { return read_ahead_stopping || !read_ahead_queue.empty(); });
        if (read_ahead_stopping) return;
        subscription = read_ahead_queue.front().lock();
        read_ahead_queue.pop_front();
      }
      if (!subscription) continue;
      try {
        ReadAheadFor(*subscription);
      } catch (const std::exception&) {
        // Out of memory: nothing is read ahead, and the caller reads the batch itself.
        std::lock_guard lock(subscription->mutex);
        subscription->ahead.clear();
      }
    }
  }

  // One round for a subscription: frees what its caller took and reads the batch asked for. The
  // subscription is not held while reading, so that its caller never waits for this thread (which
  // may get no time on a busy machine): when the caller has moved on meanwhile, the batch is dropped.
  void ReadAheadFor(SubscriptionObject& subscription) {
    std::vector<PreparedEvent> spent;
    std::size_t wanted = 0;
    std::uint64_t from = 0;
    std::unordered_map<std::string, std::shared_ptr<const PublisherObject>> hints;
    {
      std::lock_guard lock(subscription.mutex);
      subscription.queued = false;
      {
        std::lock_guard spent_lock(subscription.spent_mutex);
        spent.swap(subscription.spent);
      }
      wanted = std::exchange(subscription.ahead_wanted, 0);
      if (subscription.closed || wanted == 0 || !subscription.ahead.empty()) return;
      from = subscription.position;
      subscription.reading_ahead = true;
      std::lock_guard hints_lock(subscription.hints_mutex);
      hints = subscription.publisher_hints;
    }
    spent.clear();
    // The query and channel never change after subscribing.
    std::uint64_t end = from;
    // Whatever happens below, a caller waiting for this batch is let go.
    struct Finished {
      SubscriptionObject& subscription;
      ~Finished() {
        std::lock_guard lock(subscription.mutex);
        subscription.reading_ahead = false;
        subscription.read_ahead_done.notify_all();
      }
    } finished{subscription};
    // A failed read leaves nothing ahead: Next reads again itself and reports what fails.
    auto selected =
        Collect(*read_ahead_store, subscription.query, subscription.channel_id, end, false, wanted);
    if (!selected || selected->empty()) return;
    std::vector<PreparedEvent> ahead;
    ahead.reserve(selected->size());
    for (StoredEvent& event : *selected) {
      PreparedEvent& prepared = ahead.emplace_back();
      prepared.event = std::move(event);
      auto hint = hints.find(prepared.event.provider);
      if (hint == hints.end()) continue;
      auto xml = XmlWithRenderingInfo(prepared.event, hint->second->publisher);
      if (!xml || xml->empty()) continue;
      prepared.rendered_xml = ToUtf16(*xml);
      prepared.rendered_with = hint->second;
    }
    std::lock_guard lock(subscription.mutex);
    if (subscription.closed || subscription.position != from || !subscription.ahead.empty()) {
      spent = std::move(ahead);  // freed here, after the lock
      return;
    }
    subscription.ahead = std::move(ahead);
    subscription.ahead_from = from;
    subscription.ahead_end = end;
    subscription.reading_ahead = false;
    subscription.read_ahead_done.notify_all();
  }

  void StopReadAhead() {
    {
      std::lock_guard lock(read_ahead_mutex);
      read_ahead_stopping = true;
      read_ahead_queue.clear();
    }
    read_ahead_wake.notify_all();
    if (read_ahead_thread.joinable()) read_ahead_thread.join();
  }

  // Up to `wanted` events read ahead for the subscription, moving its position past them; none
  // when nothing was read ahead from its position. The caller holds the subscription's lock.
  static std::vector<PreparedEvent> TakeReadAhead(SubscriptionObject& subscription, std::size_t wanted) {
    std::vector<PreparedEvent> taken;
    if (subscription.ahead.empty()) return taken;
    if (subscription.ahead_from != subscription.position) {
      subscription.ahead.clear();
      return taken;
    }
    if (subscription.ahead.size() <= wanted) {
      taken.swap(subscription.ahead);
      subscription.position = subscription.ahead_end;
      return taken;
    }
    const auto split = subscription.ahead.begin() + static_cast<std::ptrdiff_t>(wanted);
    taken.assign(std::make_move_iterator(subscription.ahead.begin()), std::make_move_iterator(split));
    subscription.ahead.erase(subscription.ahead.begin(), split);
    subscription.position = taken.back().event.record_id;
    subscription.ahead_from = subscription.position;
    return taken;
  }

  std::optional<std::uint32_t> RenderFault(const StoredEvent& event) {
    std::lock_guard lock(faults_mutex);
    if (render_failures.empty()) return std::nullopt;
    auto found = render_failures.find({Lower(event.channel), event.record_id});
    if (found == render_failures.end()) return std::nullopt;
    return found->second;
  }
};

StandinWevtApi::StandinWevtApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandinWevtApi::~StandinWevtApi() {
  // Stop the threads before the stores they read go away.
  impl_->StopReadAhead();
  impl_->watcher.reset();
}

Result<std::shared_ptr<StandinWevtApi>> StandinWevtApi::Open(const std::filesystem::path& store_path) {
  auto impl = std::make_unique<Impl>();
  auto store = EventStore::Open(store_path);
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);
  auto watcher_store = EventStore::Open(store_path);
  if (!watcher_store) return std::unexpected(watcher_store.error());
  impl->watcher_store = std::move(*watcher_store);
  impl->outage_marker = ServiceOutageMarker(store_path);
  (void)impl->RefreshOutage();
  Impl* raw = impl.get();
  auto watcher = ChangeMarkerWatch::Start(EventStore::ChangeMarker(store_path), [raw] { raw->CheckAll(); });
  if (!watcher) return std::unexpected(Error::Wrap("watching the event store", watcher.error()));
  impl->watcher = std::move(*watcher);
  return std::shared_ptr<StandinWevtApi>(new StandinWevtApi(std::move(impl)));
}

Result<EvtHandle> StandinWevtApi::Subscribe(EventObjectPtr signal, std::string_view channel_path,
                                            std::string_view query, EvtHandle bookmark, std::uint32_t flags) {
  if (!signal) return WinFail(kErrorInvalidParameter);
  if (impl_->ServiceDown()) return WinFail(kRpcServerUnavailable);
  auto parsed = EventQuery::Parse(channel_path, query);
  if (!parsed) return std::unexpected(parsed.error());
  auto channel = impl_->Channel(parsed->Channel());
  if (!channel) return std::unexpected(channel.error());

  auto subscription = std::make_shared<SubscriptionObject>();
  subscription->query = std::move(*parsed);
  subscription->channel_id = channel->id;
  subscription->signal = std::move(signal);
  constexpr std::uint32_t kStrict = 0x10000;
  switch (flags & ~kStrict) {
    case kEvtSubscribeToFutureEvents:
      subscription->position = channel->next_record - 1;
      break;
    case kEvtSubscribeStartAtOldestRecord:
      subscription->position = 0;
      break;
    case kEvtSubscribeStartAfterBookmark: {
      auto mark = impl_->Get<BookmarkObject>(bookmark);
      if (!mark) return WinFail(kErrorInvalidParameter);
      std::optional<std::uint64_t> record_id;
      {
        std::lock_guard lock((*mark)->mutex);
        auto found = (*mark)->positions.find(Lower(channel->name));
        if (found != (*mark)->positions.end()) record_id = found->second.second;
      }
      // Behind the bookmarked record while it exists; otherwise from the oldest record there is.
      if (record_id) {
        auto exists = impl_->store->HasRecord(channel->id, *record_id);
        if (!exists) return std::unexpected(Error::Wrap("event store", exists.error()));
        subscription->position = *exists ? *record_id : 0;
      }
      break;
    }
    default:
      return WinFail(kErrorInvalidParameter);
  }
  {
    std::lock_guard lock(impl_->subscriptions_mutex);
    impl_->subscriptions.push_back(subscription);
  }
  EvtHandle handle = impl_->Add(subscription);
  // Events that are already there count as new for a fresh subscription.
  impl_->watcher->Poke();
  return handle;
}

Result<EvtHandle> StandinWevtApi::Query(std::string_view path, std::string_view query, std::uint32_t flags) {
  if (flags & kEvtQueryFilePath) return WinFail(kErrorInvalidParameter);
  if ((flags & kEvtQueryForwardDirection) && (flags & kEvtQueryReverseDirection)) {
    return WinFail(kErrorInvalidParameter);
  }
  auto parsed = EventQuery::Parse(path, query);
  if (!parsed) return std::unexpected(parsed.error());
  auto channel = impl_->Channel(parsed->Channel());
  if (!channel) return std::unexpected(channel.error());
  auto result_set = std::make_shared<ResultSetObject>();
  result_set->query = std::move(*parsed);
  result_set->channel_id = channel->id;
  result_set->reverse = (flags & kEvtQueryReverseDirection) != 0;
  result_set->cursor =
      result_set->reverse ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) : 0;
  return impl_->Add(result_set);
}

Result<std::uint32_t> StandinWevtApi::Next(EvtHandle result_set, std::span<EvtHandle> events,
                                           std::uint32_t /*timeout_ms*/, std::uint32_t flags) {
  if (flags != 0 || events.empty()) return WinFail(kErrorInvalidParameter);
  {
    std::lock_guard lock(impl_->faults_mutex);
    if (impl_->service_down || impl_->marker_down) return WinFail(kRpcServerUnavailable);
    if (impl_->invalid_operations > 0) {
      --impl_->invalid_operations;
      return WinFail(kErrorInvalidOperation);
    }
    if (impl_->max_batch && events.size() > *impl_->max_batch) return WinFail(kRpcInvalidBound);
  }
  auto object = impl_->Find(result_set);
  if (!object) return WinFail(kErrorInvalidHandle);

  Result<std::vector<StoredEvent>> selected;
  std::vector<PreparedEvent> prepared;
  std::weak_ptr<SubscriptionObject> returned_by;
  if (auto* subscription = std::get_if<std::shared_ptr<SubscriptionObject>>(&*object)) {
    auto& sub = **subscription;
    std::unique_lock lock(sub.mutex);
    if (sub.closed) return WinFail(kErrorInvalidHandle);
    // A batch being read ahead is usually there in a moment; when the read-ahead thread gets no time
    // (a busy machine), the caller reads the batch itself rather than wait for it.
    if (sub.reading_ahead) {
      sub.read_ahead_done.wait_for(lock, kReadAheadPatience, [&] { return !sub.reading_ahead; });
      if (sub.closed) return WinFail(kErrorInvalidHandle);
    }
    prepared = Impl::TakeReadAhead(sub, events.size());
    // What was read ahead comes first; the rest of the batch is read now.
    if (prepared.size() < events.size()) {
      selected =
          impl_->Collect(sub.query, sub.channel_id, sub.position, false, events.size() - prepared.size());
    }
    returned_by = *subscription;
    // A full batch says more may follow: the next one is read while the caller works on this one.
    if (selected && prepared.size() + selected->size() == events.size()) {
      impl_->HandToReadAhead(*subscription, events.size());
    } else if (std::lock_guard spent_lock(sub.spent_mutex); !sub.spent.empty()) {
      impl_->HandToReadAhead(*subscription, 0);
    }
  } else if (auto* query = std::get_if<std::shared_ptr<ResultSetObject>>(&*object)) {
    auto& set = **query;
    std::lock_guard lock(set.mutex);
    selected = impl_->Collect(set.query, set.channel_id, set.cursor, set.reverse, events.size());
  } else {
    return WinFail(kErrorInvalidHandle);
  }
  if (!selected) {
    // The events read ahead are past the position already: they are returned, and the failure
    // comes again with the next call.
    if (prepared.empty()) return std::unexpected(selected.error());
    selected = std::vector<StoredEvent>();
  }
  std::uint32_t count = 0;
  for (PreparedEvent& event : prepared) {
    auto handle_object = std::make_shared<EventObject_>();
    handle_object->event = std::move(event.event);
    handle_object->rendered_xml = std::move(event.rendered_xml);
    handle_object->rendered_with = std::move(event.rendered_with);
    handle_object->subscription = returned_by;
    handle_object->read_ahead = true;
    events[count++] = impl_->Add(std::move(handle_object));
  }
  for (StoredEvent& event : *selected) {
    auto handle_object = std::make_shared<EventObject_>();
    handle_object->event = std::move(event);
    handle_object->subscription = returned_by;
    events[count++] = impl_->Add(std::move(handle_object));
  }
  if (count == 0) return WinFail(kErrorNoMoreItems);
  return count;
}

Result<RenderedSize> StandinWevtApi::Render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
                                            std::span<std::byte> buffer) {
  auto write_text = [&](std::u16string_view text) -> Result<RenderedSize> {
    auto needed = static_cast<std::uint32_t>((text.size() + 1) * 2);
    if (buffer.size() < needed) return TooSmall(needed);
    PutUtf16(buffer.data(), text);
    PutLe(buffer.data() + text.size() * 2, 0, 2);
    return RenderedSize{needed, 0};
  };
  auto write_utf8 = [&](std::string_view text) -> Result<RenderedSize> {
    // A text has at most one unit per byte: when that many fit, it is converted straight into the
    // buffer; otherwise its exact size decides.
    if (buffer.size() / 2 > text.size()) {
      const std::size_t units = ToUtf16Le(text, buffer.data());
      PutLe(buffer.data() + units * 2, 0, 2);
      return RenderedSize{static_cast<std::uint32_t>((units + 1) * 2), 0};
    }
    return write_text(ToUtf16(text));
  };

  if (flags == kEvtRenderBookmark) {
    if (context != kNoEvtHandle) return WinFail(kErrorInvalidParameter);
    auto bookmark = impl_->Get<BookmarkObject>(fragment);
    if (!bookmark) return std::unexpected(bookmark.error());
    return write_utf8(BookmarkXml(**bookmark));
  }
  if (flags != kEvtRenderEventXml && flags != kEvtRenderEventValues) return WinFail(kErrorInvalidParameter);

  auto event = impl_->Get<EventObject_>(fragment);
  if (!event) return std::unexpected(event.error());
  if (auto fault = impl_->RenderFault((*event)->event)) return WinFail(*fault);

  if (flags == kEvtRenderEventXml) {
    if (context != kNoEvtHandle) return WinFail(kErrorInvalidParameter);
    // Converted straight into the caller's buffer: a copy kept with the event would double what a
    // batch of large events holds until the reader closes their handles.
    return write_utf8((*event)->event.xml);
  }

  auto render_context = impl_->Get<RenderContextObject>(context);
  if (!render_context) return std::unexpected(render_context.error());
  const StoredEvent& stored = (*event)->event;
  const auto& kinds = (*render_context)->values;
  // The value records first, then the texts they point at. The values are worked out twice, to size
  // the buffer and to fill it, which costs less than holding them.
  struct Value {
    std::uint32_t type = kEvtVarTypeNull;
    std::uint64_t number = 0;
    std::string_view text;  // UTF-8, for a string value
  };
  auto value_of = [&stored](ValueKind kind) {
    Value value;
    auto set_text = [&](std::string_view text) {
      if (text.empty()) return;
      value.type = kEvtVarTypeString;
      value.text = text;
    };
    auto set_number = [&](std::uint32_t type, std::uint64_t number) {
      value.type = type;
      value.number = number;
    };
    switch (kind) {
      case ValueKind::kProviderName:
        set_text(stored.provider);
        break;
      case ValueKind::kChannel:
        set_text(stored.channel);
        break;
      case ValueKind::kComputer:
        set_text(stored.computer);
        break;
      case ValueKind::kUserId:
        set_text(stored.user_sid);
        break;
      case ValueKind::kEventId:
        set_number(kEvtVarTypeUInt16, stored.event_id & 0xFFFF);
        break;
      case ValueKind::kLevel:
        set_number(kEvtVarTypeByte, stored.level);
        break;
      case ValueKind::kTask:
        set_number(kEvtVarTypeUInt16, stored.task);
        break;
      case ValueKind::kOpcode:
        set_number(kEvtVarTypeByte, stored.opcode);
        break;
      case ValueKind::kKeywords:
        set_number(kEvtVarTypeHexInt64, stored.keywords);
        break;
      case ValueKind::kRecordId:
        set_number(kEvtVarTypeUInt64, stored.record_id);
        break;
      case ValueKind::kTimeCreated: {
        // FILETIME: 100-nanosecond intervals since 1601-01-01.
        constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;
        set_number(17, static_cast<std::uint64_t>(stored.time_created_ns / 100 + kEpochDifference100ns));
        break;
      }
    }
    return value;
  };
  std::size_t needed = kinds.size() * kEvtVariantSize;
  for (ValueKind kind : kinds) {
    const Value value = value_of(kind);
    if (value.type == kEvtVarTypeString) needed += (Utf16Length(value.text) + 1) * 2;
  }
  if (buffer.size() < needed) return TooSmall(static_cast<std::uint32_t>(needed));
  std::memset(buffer.data(), 0, kinds.size() * kEvtVariantSize);
  std::size_t text_offset = kinds.size() * kEvtVariantSize;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::byte* record = buffer.data() + i * kEvtVariantSize;
    const Value value = value_of(kinds[i]);
    if (value.type == kEvtVarTypeString) {
      std::byte* text = buffer.data() + text_offset;
      const std::size_t units = ToUtf16Le(value.text, text);
      PutLe(text + units * 2, 0, 2);
      PutLe(record, reinterpret_cast<std::uintptr_t>(text), 8);
      text_offset += (units + 1) * 2;
    } else {
      PutLe(record, value.number, 8);
    }
    PutLe(record + 12, value.type, 4);
  }
  return RenderedSize{static_cast<std::uint32_t>(needed), static_cast<std::uint32_t>(kinds.size())};
}

Result<EvtHandle> StandinWevtApi::CreateRenderContext(std::span<const std::string> value_paths,
                                                      std::uint32_t flags) {
  if (flags != kEvtRenderContextValues || value_paths.empty()) return WinFail(kErrorInvalidParameter);
  auto context = std::make_shared<RenderContextObject>();
  for (const std::string& path : value_paths) {
    auto kind = ValueKindOf(path);
    if (!kind) return std::unexpected(kind.error());
    context->values.push_back(*kind);
  }
  return impl_->Add(context);
}

Result<EvtHandle> StandinWevtApi::OpenPublisherMetadata(std::string_view publisher,
                                                        std::uint32_t /*locale*/) {
  if (publisher.empty()) return WinFail(kErrorInvalidParameter);
  {
    std::lock_guard lock(impl_->faults_mutex);
    if (!impl_->missing_metadata.empty() && impl_->missing_metadata.contains(Lower(publisher)))
      return WinFail(kErrorEvtPublisherMetadataNotFound);
  }
  auto found = impl_->store->FindPublisher(publisher);
  if (!found) return std::unexpected(Error::Wrap("event store", found.error()));
  if (!*found) return WinFail(kErrorFileNotFound);
  auto object = std::make_shared<PublisherObject>();
  object->publisher = std::move(**found);
  return impl_->Add(object);
}

Result<std::uint32_t> StandinWevtApi::FormatMessage(EvtHandle publisher_metadata, EvtHandle event,
                                                    std::uint32_t message_id, std::uint32_t flags,
                                                    std::span<std::byte> buffer) {
  if (message_id != 0) return WinFail(kErrorEvtMessageIdNotFound);
  if (flags < kEvtFormatMessageEvent || flags > kEvtFormatMessageXml || flags == 8) {
    return WinFail(kErrorInvalidParameter);
  }
  auto event_object = impl_->Get<EventObject_>(event);
  if (!event_object) return std::unexpected(event_object.error());
  const StoredEvent& stored = (*event_object)->event;

  const Publisher* publisher = nullptr;
  std::shared_ptr<PublisherObject> metadata;
  if (publisher_metadata != kNoEvtHandle) {
    auto found = impl_->Get<PublisherObject>(publisher_metadata);
    if (!found) return std::unexpected(found.error());
    metadata = std::move(*found);
    publisher = &metadata->publisher;
  }
  if (flags == kEvtFormatMessageXml && metadata != nullptr) {
    const EventObject_& object = **event_object;
    if (object.rendered_with == metadata && !object.rendered_xml.empty()) {
      const auto needed = static_cast<std::uint32_t>(object.rendered_xml.size() + 1);
      if (buffer.size() / 2 < needed) return TooSmall(needed);
      PutUtf16(buffer.data(), object.rendered_xml);
      PutLe(buffer.data() + object.rendered_xml.size() * 2, 0, 2);
      return needed;
    }
    // The read-ahead thread prepares the next events of this provider with this publisher.
    if (auto subscription = object.subscription.lock()) {
      std::lock_guard hints_lock(subscription->hints_mutex);
      auto& hint = subscription->publisher_hints[stored.provider];
      if (hint != metadata) hint = metadata;
    }
  }
  auto found_inputs = MessageInputsFor(stored);
  if (!found_inputs) return std::unexpected(found_inputs.error());
  const MessageInputs* inputs = &*found_inputs;
  bool forwarded = inputs->has_rendering_info;
  if (publisher == nullptr && !forwarded) return WinFail(kErrorInvalidParameter);

  std::u16string text;
  std::string xml_text;  // the event XML with rendering information, converted as it is written
  if (forwarded && (publisher == nullptr || flags == kEvtFormatMessageXml)) {
    // A forwarded event carries its rendering: the XML as it is, or the message in it.
    if (flags == kEvtFormatMessageXml) {
      text = ToUtf16(stored.xml);
    } else if (flags == kEvtFormatMessageEvent) {
      pugi::xml_document xml;
      xml.load_buffer(stored.xml.data(), stored.xml.size());
      pugi::xml_node message = xml.document_element().child("RenderingInfo").child("Message");
      if (!message) return WinFail(kErrorEvtMessageNotFound);
      text = ToUtf16(message.child_value());
    } else {
      return WinFail(kErrorInvalidParameter);
    }
  } else {
    EventFields fields = FieldsOf(stored);
    const std::vector<std::string>& inserts = inputs->insertion_strings;
    switch (flags) {
      case kEvtFormatMessageEvent: {
        auto message = FormatEventMessage(*publisher, stored.event_id, inserts);
        if (!message) return WinFail(kErrorEvtMessageNotFound);
        text = ToUtf16(*message);
        break;
      }
      case kEvtFormatMessageLevel:
        text = ToUtf16(LevelName(publisher, stored.level));
        break;
      case kEvtFormatMessageTask:
        text = ToUtf16(TaskName(publisher, stored.task));
        break;
      case kEvtFormatMessageOpcode:
        text = ToUtf16(OpcodeName(publisher, stored.opcode));
        break;
      case kEvtFormatMessageChannel:
        text = ToUtf16(stored.channel);
        break;
      case kEvtFormatMessageProvider:
        text = ToUtf16(publisher->name);
        break;
      case kEvtFormatMessageKeyword: {
        // A list: each name ends with a zero unit, and one more zero ends the list.
        for (const std::string& name : KeywordNames(publisher, stored.keywords)) {
          text += ToUtf16(name);
          text.push_back(u'\0');
        }
        break;
      }
      case kEvtFormatMessageXml: {
        auto xml = WithRenderingInfo(stored.xml, RenderingFor(publisher, fields, inserts));
        if (!xml) return WinFail(kErrorInvalidData);
        xml_text = *std::move(xml);
        break;
      }
      default:
        return WinFail(kErrorInvalidParameter);
    }
  }
  if (!xml_text.empty()) {
    // A text never has more UTF-16 units than UTF-8 bytes: when the buffer holds that many, the
    // text is converted straight into it; otherwise its exact size decides.
    if (buffer.size() / 2 > xml_text.size()) {
      const std::size_t units = ToUtf16Le(xml_text, buffer.data());
      PutLe(buffer.data() + units * 2, 0, 2);
      return static_cast<std::uint32_t>(units + 1);
    }
    text = ToUtf16(xml_text);
  }
  auto needed = static_cast<std::uint32_t>(text.size() + 1);
  if (buffer.size() / 2 < needed) return TooSmall(needed);
  PutUtf16(buffer.data(), text);
  PutLe(buffer.data() + text.size() * 2, 0, 2);
  return needed;
}

Result<EvtHandle> StandinWevtApi::CreateBookmark(std::string_view bookmark_xml) {
  auto bookmark = std::make_shared<BookmarkObject>();
  if (!bookmark_xml.empty()) {
    if (auto status = ParseBookmarkXml(bookmark_xml, *bookmark); !status)
      return std::unexpected(status.error());
  }
  return impl_->Add(bookmark);
}

Status StandinWevtApi::UpdateBookmark(EvtHandle bookmark, EvtHandle event) {
  auto mark = impl_->Get<BookmarkObject>(bookmark);
  if (!mark) return std::unexpected(mark.error());
  auto event_object = impl_->Get<EventObject_>(event);
  if (!event_object) return std::unexpected(event_object.error());
  const StoredEvent& stored = (*event_object)->event;
  std::lock_guard lock((*mark)->mutex);
  auto& positions = (*mark)->positions;
  // A reader moves one bookmark along one channel: the common case touches only the record number.
  if (auto current = positions.find((*mark)->current_channel);
      current != positions.end() && current->second.first == stored.channel) {
    current->second.second = stored.record_id;
    return Ok();
  }
  std::string key = Lower(stored.channel);
  positions[key] = {stored.channel, stored.record_id};
  (*mark)->current_channel = std::move(key);
  return Ok();
}

Status StandinWevtApi::Close(EvtHandle handle) {
  std::optional<HandleObject> object;
  {
    std::lock_guard lock(impl_->handles_mutex);
    auto found = impl_->handles.find(handle);
    if (found == impl_->handles.end()) return WinFail(kErrorInvalidHandle);
    object = std::move(found->second);
    impl_->handles.erase(found);
  }
  if (auto* subscription = std::get_if<std::shared_ptr<SubscriptionObject>>(&*object)) {
    // The watcher may still hold the subscription for a moment; the caller's event is let go now.
    std::lock_guard lock((*subscription)->mutex);
    (*subscription)->closed = true;
    (*subscription)->signal.reset();
    (*subscription)->ahead.clear();
    std::lock_guard spent_lock((*subscription)->spent_mutex);
    (*subscription)->spent.clear();
  }
  return Ok();
}

void StandinWevtApi::InjectMaxBatch(std::optional<std::uint32_t> max_handles) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->max_batch = max_handles;
}

void StandinWevtApi::InjectInvalidOperation(std::uint32_t times) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->invalid_operations = times;
}

void StandinWevtApi::InjectRenderFailure(std::string channel, std::uint64_t record_id, std::uint32_t code) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->render_failures[{Lower(channel), record_id}] = code;
}

void StandinWevtApi::InjectMissingMetadata(std::string provider) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->missing_metadata.insert(Lower(provider));
}

std::filesystem::path ServiceOutageMarker(const std::filesystem::path& store_path) {
  std::filesystem::path marker = store_path;
  marker += ".outage";
  return marker;
}

void StandinWevtApi::InjectServiceOutage(bool down) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->service_down = down;
}

std::size_t StandinWevtApi::OpenHandleCount() const {
  std::lock_guard lock(impl_->handles_mutex);
  return impl_->handles.size();
}

Result<std::uint64_t> StandinWevtApi::OldestRecordNumber(std::string_view channel_path) {
  if (impl_->ServiceDown()) return WinFail(kRpcServerUnavailable);
  auto channel = impl_->store->FindChannel(channel_path);
  if (!channel) return std::unexpected(channel.error());
  if (!*channel) return std::unexpected(WinError(kErrorEvtChannelNotFound));
  return (*channel)->oldest_record;
}

EventStore& StandinWevtApi::Store() {
  return *impl_->store;
}

// ---- the process's API ---------------------------------------------------------------------

Result<std::shared_ptr<WevtApi>> LoadStandinApi() {
  static std::mutex mutex;
  static std::shared_ptr<WevtApi> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = StandinWevtApi::Open(EventStore::DefaultPath());
    if (!api) return std::unexpected(Error::Wrap("loading the event log API", api.error()));
    loaded = std::move(*api);
  }
  return loaded;
}

}  // namespace quillon::platform::standin

namespace quillon::platform {

Result<std::shared_ptr<WevtApi>> LoadWevtApi() {
  // Plays a system without the Windows Event Log API, where only classic event logging is left.
  if (const char* absent = std::getenv("QUILLON_NO_WEVTAPI");
      absent != nullptr && std::string_view(absent) == "1") {
    return Fail("loading the event log API: not present on this system (QUILLON_NO_WEVTAPI=1)");
  }
  return standin::LoadStandinApi();
}

bool WevtApiAvailable() {
  return LoadWevtApi().has_value();
}

}  // namespace quillon::platform
