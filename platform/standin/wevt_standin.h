// The Windows Event Log API stand-in: WevtApi served from the SQLite event store.
//
// Subscriptions evaluate their query against the store and keep a position per subscription; a
// watcher thread waits on inotify for changes of the database files (writes from any process)
// and sets the signal event of every subscription that has new selected events. An idle
// subscription costs nothing but that blocked thread.
//
// Next never waits for events, whatever its timeout: it returns what is there or ERROR_NO_MORE_ITEMS.
// After a full batch, a thread of the stand-in reads the next one ahead on a connection of its own;
// Next waits a few milliseconds at most for a batch being read ahead, then reads it itself.
// Tests can inject the faults the readers must survive (see the Inject* operations).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/standin/event_store.h"
#include "platform/wevt_api.h"

namespace quillon::platform::standin {

class StandinWevtApi : public WevtApi {
 public:
  // Opens the store at `store_path` and starts the change watcher.
  static Result<std::shared_ptr<StandinWevtApi>> Open(const std::filesystem::path& store_path);
  ~StandinWevtApi() override;

  Result<EvtHandle> Subscribe(EventObjectPtr signal, std::string_view channel_path, std::string_view query,
                              EvtHandle bookmark, std::uint32_t flags) override;
  Result<EvtHandle> Query(std::string_view path, std::string_view query, std::uint32_t flags) override;
  Result<std::uint32_t> Next(EvtHandle result_set, std::span<EvtHandle> events, std::uint32_t timeout_ms,
                             std::uint32_t flags) override;
  Result<RenderedSize> Render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
                              std::span<std::byte> buffer) override;
  Result<EvtHandle> CreateRenderContext(std::span<const std::string> value_paths,
                                        std::uint32_t flags) override;
  Result<EvtHandle> OpenPublisherMetadata(std::string_view publisher, std::uint32_t locale) override;
  Result<std::uint32_t> FormatMessage(EvtHandle publisher_metadata, EvtHandle event, std::uint32_t message_id,
                                      std::uint32_t flags, std::span<std::byte> buffer) override;
  Result<EvtHandle> CreateBookmark(std::string_view bookmark_xml) override;
  Status UpdateBookmark(EvtHandle bookmark, EvtHandle event) override;
  Status Close(EvtHandle handle) override;
  Result<std::uint64_t> OldestRecordNumber(std::string_view channel_path) override;

  // Faults for tests.
  // Next asked for more than `max_handles` fails with RPC_S_INVALID_BOUND; nullopt lifts the limit.
  void InjectMaxBatch(std::optional<std::uint32_t> max_handles);
  // The next `times` calls of Next fail with ERROR_INVALID_OPERATION and return no handle.
  void InjectInvalidOperation(std::uint32_t times);
  // Every Render of that event fails with `code`.
  void InjectRenderFailure(std::string channel, std::uint64_t record_id, std::uint32_t code);
  // OpenPublisherMetadata of that provider fails as for a provider without metadata.
  void InjectMissingMetadata(std::string provider);
  // While `down`, the service is away (stopped, restarting): Subscribe, Next and OldestRecordNumber
  // fail with RPC_S_SERVER_UNAVAILABLE. Any process can do the same for every reader of a store with
  // its ServiceOutageMarker (created, then removed, each time with a touch of the change marker).
  void InjectServiceOutage(bool down);

  // Handles not yet released by Close.
  std::size_t OpenHandleCount() const;
  EventStore& Store();

  struct Impl;

 private:
  explicit StandinWevtApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The file whose presence tells every stand-in over the store at `store_path` that the service is away.
std::filesystem::path ServiceOutageMarker(const std::filesystem::path& store_path);

}  // namespace quillon::platform::standin
