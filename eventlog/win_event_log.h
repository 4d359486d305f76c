// The Windows Event Log reader: one channel read through a pull subscription with the channel's
// query. Read fetches the events that are ready in batches, renders each to XML (with its message,
// level, task and opcode texts from the publisher, unless the channel's events carry them already),
// decodes it into a Record and returns the batch; with nothing ready it blocks until the event log
// signals new events or the reader is closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/bytes.h"
#include "eventlog/diagnostics.h"
#include "eventlog/event.h"
#include "eventlog/factory.h"
#include "eventlog/message_files_cache.h"
#include "platform/accounts.h"
#include "platform/event_object.h"
#include "platform/wevt_api.h"
#include "eventlog/undecodable.h"
#include "support/clock.h"

namespace quillon::eventlog {

inline constexpr std::size_t kInitialRenderBufferSize = 16384;
inline constexpr std::string_view kProviderNamePath = "Event/System/Provider/@Name";

// What a reader takes from its surroundings. Members left empty get the process's own.
struct WinEventLogEnv {
  std::shared_ptr<platform::WevtApi> api;
  // A render context whose first value is the event's provider name; none makes the message path
  // fail for every event (each is then dropped).
  platform::EvtHandle providerNameContext = platform::kNoEvtHandle;
  const platform::AccountLookup* accounts = nullptr;
  Clock* clock = nullptr;
  Diagnostics* diagnostics = nullptr;
  // Where events that cannot be decoded are reported (undecodable.h).
  logging::Log* log = nullptr;
  UndecodableWarnings* undecodableWarnings = nullptr;
};

// The process's Windows Event Log API with the provider-name render context, made once. Fails when
// the API is not present. A render context that cannot be made is left out without an error.
Result<WinEventLogEnv> ProcessWinEventLogEnv();

class winEventLog final : public EventLog {
 public:
  winEventLog(WinEventLogSetup setup, WinEventLogEnv env);
  // Releases whatever Close has not.
  ~winEventLog() override;
  winEventLog(const winEventLog&) = delete;
  winEventLog& operator=(const winEventLog&) = delete;

  // Subscribes behind the configured record_id, or without one from the start of the channel, keeping
  // only events created within ignore_older of this moment; the state argument is not used. A closed reader cannot be opened again.
  Status Open(const EventLogState& state) override;
  // The next batch. Waits for new events when none are ready; returns an empty batch when woken by
  // Close. Events that cannot be rendered or decoded are skipped, counted and reported (undecodable.h),
  // and the rest returned. After Close
  // it returns at once with an empty batch.
  Result<std::vector<Record>> Read() override;
  // Ends reading for good and may run while another task is inside Read: it wakes a waiting Read,
  // and a Read that is fetching or rendering stops after the event at hand and returns what it has.
  // The subscription, its signal event and the message-files cache are released here, or by that
  // Read as it returns, so no handle is closed under the reading task. A second Close does nothing.
  Status Close() override;
  std::string Name() const override { return channelName_; }
  std::uint64_t UndecodableCount() const override { return undecodable_.Count(); }
  std::optional<std::uint64_t> OldestRecordNumber() override;

  // For tests and benchmarks.
  const WinEventLogConfig& Config() const { return config_; }
  const std::string& Query() const { return query_; }
  bool RendersMessages() const { return !plainXML_; }
  std::size_t RenderBufferSize() const { return renderBuf_.size(); }
  std::size_t OutputBufferCapacity() const { return outputBuf_.Cap(); }
  std::weak_ptr<platform::EventObject> SignalEvent();
  const EventLogState& LastRead() const { return lastRead_; }
  messageFilesCache& MessageFilesCache() { return *cache_; }

 private:
  // Both under mutex_.
  Status openLocked(const EventLogState* resumeFrom);
  Status closeSubscriptionLocked();
  Status releaseForGoodLocked();

  Result<std::vector<platform::EvtHandle>> eventHandles(int maxHandles);
  Status render(platform::EvtHandle event);
  Status RenderEventXML(platform::EvtHandle event);
  Status RenderEvent(platform::EvtHandle event);
  Result<std::string> evtRenderProviderName(platform::EvtHandle event);
  Status FormatEventString(platform::EvtHandle event, const std::string& provider,
                           platform::EvtHandle metadata);
  Status renderBookmarkXML(platform::EvtHandle bookmark, ByteWriter& out);
  // Renders an event or a bookmark as XML into `out`, with the buffer rules of both.
  Status RenderXMLInto(platform::EvtHandle handle, std::uint32_t flags, ByteWriter& out);
  // Fills `record` from the event XML; on failure `record` is left half-filled and must be dropped.
  Status buildRecordFromXML(std::string_view xml, const Error* renderError, Record& record);
  // The account of `sid`, asked of the system once per SID and batch.
  Status populateAccount(SID& sid);
  // The bookmark XML of an event; the text made so far (normally empty) when something failed.
  struct BookmarkText {
    std::string text;
    std::optional<Error> error;
  };
  BookmarkText createBookmarkFromEvent(platform::EvtHandle event);

  MessageFiles loadPublisherMetadata(const std::string& sourceName);

  WinEventLogConfig config_;
  std::string query_;
  std::string channelName_;
  std::string logPrefix_;
  int maxRead_;
  bool plainXML_;

  std::shared_ptr<platform::WevtApi> api_;
  platform::EvtHandle providerNameContext_;
  const platform::AccountLookup& accounts_;
  Diagnostics& diagnostics_;
  Clock& clock_;

  // Used by the reading task alone.
  std::vector<std::byte> renderBuf_;
  ByteBuffer outputBuf_;
  EventLogState lastRead_;
  UndecodableEvents undecodable_;
  std::unique_ptr<messageFilesCache> cache_;
  // Made on the first event and moved to each event in turn: the subscription reads one channel, so
  // the bookmark of the latest event names that event alone. Released with the subscription for good.
  platform::EvtHandle eventBookmark_ = platform::kNoEvtHandle;
  // Account lookups of the batch at hand, by SID text: the events of a batch mostly share a few
  // accounts, and a lookup may have to ask a domain controller.
  struct KnownAccount {
    std::string sid;
    std::optional<Error> error;
    std::string name;
    std::string domain;
    SIDType type = 0;
  };
  std::vector<KnownAccount> batchAccounts_;

  // Shared between the reading task and Close.
  std::mutex mutex_;
  platform::EvtHandle subscription_ = platform::kNoEvtHandle;
  platform::EvtHandle bookmarkEvtHandle_ = platform::kNoEvtHandle;
  platform::EventObjectPtr evt_;
  bool reading_ = false;  // the reading task is inside Read
  bool closed_ = false;   // Close was called
  bool released_ = false;
  std::atomic<bool> closing_{false};
};

// The reader for a configuration tree, with the given surroundings.
Result<std::unique_ptr<winEventLog>> newWinEventLog(const ConfigTree& tree, WinEventLogEnv env);

// The bookmark XML that starts a subscription behind `recordId` of `channel`.
std::string BookmarkXMLForRecord(std::string_view channel, std::uint64_t recordId);

}  // namespace quillon::eventlog
