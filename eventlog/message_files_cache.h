// The per-reader cache of the handles needed to render an event's message: per event source (a
// provider's publisher metadata, or the message files of a classic event source), loaded on first
// use and kept while in use. An entry expires 120 seconds after its last use; a cleaning task that
// runs every 30 seconds releases the handles of expired entries. Failed loads are cached too, so a
// source without message resources is not retried on every event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "eventlog/cache.h"
#include "eventlog/diagnostics.h"
#include "eventlog/event.h"
#include "support/clock.h"
#include "support/error.h"

namespace quillon::eventlog {

inline constexpr std::chrono::seconds kMessageFilesTimeToLive{120};
inline constexpr std::chrono::seconds kMessageFilesCleaningInterval{30};

class messageFilesCache {
 public:
  // Loads the handles of a source of an event log; a failure is reported in MessageFiles::Err.
  using Loader = std::function<MessageFiles(const std::string& eventLogName, const std::string& sourceName)>;
  // Releases one handle.
  using Freer = std::function<Status(std::uintptr_t handle)>;

  // Starts the cleaning task at once.
  messageFilesCache(std::string eventLogName, Loader loader, Freer freer, Clock& clock,
                    Diagnostics& diagnostics);
  // Stops the cleaning task and releases every handle still cached (as Close).
  ~messageFilesCache();
  messageFilesCache(const messageFilesCache&) = delete;
  messageFilesCache& operator=(const messageFilesCache&) = delete;

  // The cached handles of `sourceName`, loading them on a miss.
  MessageFiles get(const std::string& sourceName);

  // For an owner done with the cache for good: stops the cleaning task and releases every cached
  // handle, live or expired. The cache is empty afterwards. Calling it again releases whatever was
  // stored since.
  void Close();

  Cache<std::string, MessageFiles>& Entries() { return cache_; }
  const std::string& EventLogName() const { return eventLogName_; }

 private:
  void evictionHandler(const std::string& sourceName, const MessageFiles& files);
  void freeHandles(const MessageFiles& files);

  std::string eventLogName_;
  Loader loader_;
  Freer freer_;
  Diagnostics& diagnostics_;
  Cache<std::string, MessageFiles> cache_;
};

// A message-files cache with the standard time-to-live whose cleaning task already runs.
std::unique_ptr<messageFilesCache> newMessageFilesCache(std::string eventLogName,
                                                        messageFilesCache::Loader loader,
                                                        messageFilesCache::Freer freer,
                                                        Clock& clock = SystemClock::Instance(),
                                                        Diagnostics& diagnostics = Diagnostics::Process());

// The text form of a MessageFiles for log lines, with its field names.
std::string FormatFields(const MessageFiles& files);

}  // namespace quillon::eventlog
