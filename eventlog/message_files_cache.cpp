/*
 * Looks up message handles by event source, loading them on a miss, and keeps them in an expiring
 * cache that owns what it stores. Entries leave through the eviction callback, whether they
 * expired or Close flushed them, and the callback passes their handles to the freer. It uses the
 * log name, the freer and the diagnostics, so those members are declared before the cache and
 * outlive it.
 */
#include "eventlog/message_files_cache.h"

#include <fmt/format.h>

namespace quillon::eventlog {

messageFilesCache::messageFilesCache(std::string eventLogName, Loader loader, Freer freer, Clock& clock,
                                     Diagnostics& diagnostics)
    : eventLogName_(std::move(eventLogName)),
      loader_(std::move(loader)),
      freer_(std::move(freer)),
      diagnostics_(diagnostics),
      cache_(kMessageFilesTimeToLive, clock,
             [this](const std::string& key, const MessageFiles& value) { evictionHandler(key, value); }) {
  // Started in the constructor body, when every member the eviction callback touches is already
  // initialized.
  cache_.StartJanitor(kMessageFilesCleaningInterval);
}

messageFilesCache::~messageFilesCache() {
  Close();
}

// The result carries the same raw handle values as the cached entry but not their ownership: the
// caller must not free them or use them after the entry is evicted.
MessageFiles messageFilesCache::get(const std::string& sourceName) {
  if (auto cached = cache_.Get(sourceName)) return *std::move(cached);
  MessageFiles loaded = loader_(eventLogName_, sourceName);
  if (auto present = cache_.PutIfAbsent(sourceName, loaded)) {
    // Another load won the race: keep that one and release what was just loaded.
    freeHandles(loaded);
    return *std::move(present);
  }
  return loaded;
}

void messageFilesCache::Close() {
  cache_.StopJanitor();
  // Flushing sends the remaining entries through evictionHandler, which frees their handles;
  // stopping the task alone would leave them open.
  cache_.Flush();
}

void messageFilesCache::evictionHandler(const std::string& sourceName, const MessageFiles& files) {
  diagnostics_.Debug("messageFilesCache[%s] Evicting messageFiles %+v for sourceName %v.", eventLogName_,
                     FormatFields(files), sourceName);
  freeHandles(files);
}

void messageFilesCache::freeHandles(const MessageFiles& files) {
  for (const FileHandle& handle : files.Handles) {
    // A failed release is logged and the loop goes on, so one bad handle does not keep the others
    // open.
    if (auto freed = freer_(handle.Handle); !freed) {
      diagnostics_.Warn("messageFilesCache[%s] FreeLibrary error for handle %v", eventLogName_,
                        fmt::format("{:#x}", handle.Handle));
    }
  }
}

std::unique_ptr<messageFilesCache> newMessageFilesCache(std::string eventLogName,
                                                        messageFilesCache::Loader loader,
                                                        messageFilesCache::Freer freer, Clock& clock,
                                                        Diagnostics& diagnostics) {
  return std::make_unique<messageFilesCache>(std::move(eventLogName), std::move(loader), std::move(freer),
                                             clock, diagnostics);
}

std::string FormatFields(const MessageFiles& files) {
  std::string text = fmt::format("{{SourceName:{} Err:{} Handles:[", files.SourceName,
                                 files.Err ? files.Err->Text() : "<nil>");
  for (std::size_t i = 0; i < files.Handles.size(); ++i) {
    const FileHandle& handle = files.Handles[i];
    text += fmt::format("{}{{File:{} Handle:{:#x} Err:{}}}", i == 0 ? "" : " ", handle.File, handle.Handle,
                        handle.Err ? handle.Err->Text() : "<nil>");
  }
  return text + "]}";
}

}  // namespace quillon::eventlog
