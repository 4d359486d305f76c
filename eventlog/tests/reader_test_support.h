// Helpers for the tests of the event log readers and of the message lookup: a scratch event store
// with the event log API stand-in over it, an API wrapper that watches and steers the calls, and a
// log writer that keeps its lines.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/writer.h"
#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
#include "platform/wevt_api.h"
#include "platform/win_errors.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::eventlog::testing {

using platform::EvtHandle;

// Forwards every call to the stand-in, counts the calls, notes the handles it has closed and fails
// a test that uses one of them afterwards. Hooks let a test change a call's outcome.
class WatchedWevtApi : public platform::WevtApi {
 public:
  // Shares ownership of the API it forwards to. Calls made directly on that inner object bypass
  // the counters and checks here.
  explicit WatchedWevtApi(std::shared_ptr<platform::WevtApi> inner) : inner_(std::move(inner)) {}

  // Called without mutex_ held, so a hook may block while other threads go on calling the API. Set
  // the hooks before such threads start, since reading them takes no lock.
  std::function<void(EvtHandle event)> before_render;  // runs before each Render of an event
  std::function<std::optional<Result<std::uint32_t>>(EvtHandle, std::span<EvtHandle>)> next_hook;
  // A set hook sends event XML rendering through RewrittenXml.
  std::function<void(std::string& xml)> rewrite_xml;  // rewrites event XML rendered with kEvtRenderEventXml

  Result<EvtHandle> Subscribe(platform::EventObjectPtr signal, std::string_view channel_path,
                              std::string_view query, EvtHandle bookmark, std::uint32_t flags) override {
    Check(bookmark);
    return Note(inner_->Subscribe(std::move(signal), channel_path, query, bookmark, flags));
  }
  Result<EvtHandle> Query(std::string_view path, std::string_view query, std::uint32_t flags) override {
    return Note(inner_->Query(path, query, flags));
  }
  Result<std::uint32_t> Next(EvtHandle result_set, std::span<EvtHandle> events, std::uint32_t timeout_ms,
                             std::uint32_t flags) override {
    Check(result_set);
    {
      // The size is noted before the hook and the real call, so failed attempts are listed as
      // well. The lock ends with this block because the call may take long and a hook may come
      // back into this object, whose mutex is not recursive.
      std::lock_guard lock(mutex_);
      next_sizes_.push_back(events.size());
    }
    if (next_hook) {
      if (auto result = next_hook(result_set, events)) return *result;
    }
    auto count = inner_->Next(result_set, events, timeout_ms, flags);
    if (count) {
      // Handles arrive through the span rather than as a result, so each one is wrapped to go
      // through Note.
      for (std::uint32_t i = 0; i < *count; ++i) Note(Result<EvtHandle>(events[i]));
    }
    return count;
  }
  Result<platform::RenderedSize> Render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
                                        std::span<std::byte> buffer) override {
    Check(context);
    Check(fragment);
    // Rendering a bookmark is left out, so the hook sees event handles only.
    if (before_render && flags != platform::kEvtRenderBookmark) before_render(fragment);
    if (rewrite_xml && flags == platform::kEvtRenderEventXml) return RewrittenXml(fragment, buffer);
    return inner_->Render(context, fragment, flags, buffer);
  }
  Result<EvtHandle> CreateRenderContext(std::span<const std::string> value_paths,
                                        std::uint32_t flags) override {
    return Note(inner_->CreateRenderContext(value_paths, flags));
  }
  Result<EvtHandle> OpenPublisherMetadata(std::string_view publisher, std::uint32_t locale) override {
    {
      std::lock_guard lock(mutex_);
      // Counted before the call, so opens that fail count too. Tests rely on this to show that a
      // provider without metadata is asked just once.
      ++metadata_opens_[std::string(publisher)];
    }
    return Note(inner_->OpenPublisherMetadata(publisher, locale));
  }
  Result<std::uint32_t> FormatMessage(EvtHandle publisher_metadata, EvtHandle event, std::uint32_t message_id,
                                      std::uint32_t flags, std::span<std::byte> buffer) override {
    Check(publisher_metadata);
    Check(event);
    return inner_->FormatMessage(publisher_metadata, event, message_id, flags, buffer);
  }
  Result<EvtHandle> CreateBookmark(std::string_view bookmark_xml) override {
    return Note(inner_->CreateBookmark(bookmark_xml));
  }
  Status UpdateBookmark(EvtHandle bookmark, EvtHandle event) override {
    Check(bookmark);
    Check(event);
    return inner_->UpdateBookmark(bookmark, event);
  }
  Status Close(EvtHandle handle) override {
    // Checked before closing, so that closing a handle a second time is listed as a use after
    // close.
    Check(handle);
    Status closed = inner_->Close(handle);
    // A handle counts as closed only if the close succeeded.
    if (closed) {
      std::lock_guard lock(mutex_);
      closed_.insert(handle);
      ++closes_[handle];
    }
    return closed;
  }

  int MetadataOpens(const std::string& publisher) {
    std::lock_guard lock(mutex_);
    // Asking for a name that was never opened adds an entry of zero, which leaves the total
    // unchanged.
    return metadata_opens_[publisher];
  }
  int MetadataOpensTotal() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : metadata_opens_) total += count;
    return total;
  }
  std::vector<std::size_t> NextSizes() {
    std::lock_guard lock(mutex_);
    return next_sizes_;
  }
  bool WasClosed(EvtHandle handle) {
    std::lock_guard lock(mutex_);
    return closed_.contains(handle);
  }
  // Uses of closed handles are merely collected during the calls; a test has to check that this
  // list is empty.
  std::vector<EvtHandle> UsedAfterClose() {
    std::lock_guard lock(mutex_);
    return used_after_close_;
  }

 private:
  // Passes the result through unchanged and takes a newly given handle off the closed list.
  Result<EvtHandle> Note(Result<EvtHandle> handle) {
    if (handle) {
      std::lock_guard lock(mutex_);
      closed_.erase(*handle);  // the stand-in never reuses numbers, but be exact anyway
    }
    return handle;
  }
  void Check(EvtHandle handle) {
    // No handle is a valid argument where a bookmark, context or event is optional, so it is not
    // looked up.
    if (handle == platform::kNoEvtHandle) return;
    std::lock_guard lock(mutex_);
    if (closed_.contains(handle)) used_after_close_.push_back(handle);
  }
  // Acts as the event log would if the stored event had the rewritten text: it renders the event
  // into a buffer of its own, lets the hook change the text, then applies the caller's buffer size
  // to the result.
  Result<platform::RenderedSize> RewrittenXml(EvtHandle event, std::span<std::byte> buffer) {
    std::vector<std::byte> original(1 << 20);
    auto used = inner_->Render(platform::kNoEvtHandle, event, platform::kEvtRenderEventXml, original);
    if (!used) return used;
    std::string xml;
    for (std::size_t i = 0; i + 1 < used->buffer_used; i += 2) {
      // UTF-16 with the low byte first: the bytes 0x41 0x00 give 0x41, the letter A.
      unsigned unit =
          std::to_integer<unsigned>(original[i]) | (std::to_integer<unsigned>(original[i + 1]) << 8);
      if (unit == 0) break;
      xml += static_cast<char>(unit);  // the tests rewrite ASCII events only
    }
    rewrite_xml(xml);
    // Two bytes per character and two for the terminator: `abc` needs (3 + 1) * 2 = 8 bytes.
    const std::size_t needed = (xml.size() + 1) * 2;
    // The error carries the size needed, so the caller can grow its buffer and ask again. The hook
    // then runs once more on the original text, so it should give the same result each time.
    if (buffer.size() < needed) {
      return std::unexpected(platform::WinError(platform::kErrorInsufficientBuffer)
                                 .WithDetail(std::make_shared<platform::BufferTooSmall>(needed)));
    }
    for (std::size_t i = 0; i < xml.size(); ++i) {
      buffer[2 * i] = static_cast<std::byte>(xml[i]);
      buffer[2 * i + 1] = std::byte{0};
    }
    buffer[2 * xml.size()] = buffer[2 * xml.size() + 1] = std::byte{0};
    return platform::RenderedSize{static_cast<std::uint32_t>(needed), 0};
  }

  std::shared_ptr<platform::WevtApi> inner_;
  // Guards the containers below. It is never held during a call to inner_ or a hook.
  std::mutex mutex_;
  std::map<std::string, int> metadata_opens_;
  std::vector<std::size_t> next_sizes_;
  // Handles closed and not handed out again since.
  std::set<EvtHandle> closed_;
  std::map<EvtHandle, int> closes_;
  std::vector<EvtHandle> used_after_close_;
};

// Keeps every line written to it; a test can wait for a line holding some text.
class LineCapture final : public logging::Writer {
 public:
  // One call makes one entry. The lock is released before the wake-up so that a waiting test can
  // take it at once.
  Status Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(bytes);
    }
    changed_.notify_all();
    return Ok();
  }
  // The lines stay readable after the logger has closed its writer.
  Status Close() override { return Ok(); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  int Count(std::string_view text) {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  // Blocks until `count` lines hold `text`.
  void AwaitCount(std::string_view text, int count) {
    std::unique_lock lock(mutex_);
    // Lines written before the wait count as well, so none is missed. There is no time limit: if
    // the lines never come, the test hangs. The predicate counts by itself because Count would
    // lock the mutex already held here.
    changed_.wait(lock, [&] {
      int found = 0;
      for (const std::string& line : lines_) found += line.find(text) != std::string::npos ? 1 : 0;
      return found >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A logger of a registry of its own whose lines go to `capture`.
class CapturedLog {
 public:
  // Env() fills capture_ while registry_ is being built, so capture_ must stay declared before
  // registry_.
  CapturedLog() : registry_(Env()) {
    logging::Config config;
    config.Name = "captured";
    config.Destination = logging::kStdout;
    config.LogLevel = logging::kDebug;
    // Points at what the registry handed back, so the log is to be used only while this object
    // lives.
    log_ = &registry_.Create(config).log;
  }
  logging::Log& Log() { return *log_; }
  LineCapture& Lines() { return *capture_; }

 private:
  // Process and host names are fixed so that lines do not depend on the machine. The capture takes
  // the place of standard output, which is the destination the constructor configures.
  logging::Environment Env() {
    capture_ = std::make_shared<LineCapture>();
    logging::Environment environment;
    environment.process_name = [] { return std::string("quillon-test"); };
    environment.invocation_path = [] { return std::string(); };
    environment.hostname = [](std::string_view) { return std::string("testhost"); };
    environment.standard_output = capture_;
    return environment;
  }
  std::shared_ptr<LineCapture> capture_;
  logging::Registry registry_;
  logging::Log* log_ = nullptr;
};

// A fresh event store in a directory of its own, with the stand-in API over it and a second
// connection for writing, as another program has.
class ScratchEventLog : public ::testing::Test {
 protected:
  // Two connections open the same database file: the API reads through one, tests write through
  // the other. Calls on api_ are watched, calls on standin_ are not, so tests can use the latter
  // for checks of their own.
  void SetUp() override {
    auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-reader-").string());
    ASSERT_TRUE(made.has_value());
    directory_ = *made;
    auto api = platform::standin::StandinWevtApi::Open(directory_ / "eventlog.db");
    ASSERT_TRUE(api) << api.error().Text();
    standin_ = std::move(*api);
    auto writer = platform::standin::EventStore::Open(directory_ / "eventlog.db");
    ASSERT_TRUE(writer) << writer.error().Text();
    writer_ = std::move(*writer);
    api_ = std::make_shared<WatchedWevtApi>(standin_);
  }
  void TearDown() override {
    api_.reset();
    standin_.reset();
    writer_.reset();
    quillon::testing::RemoveTree(directory_);
  }

  // Puts `xml` in place of the stored text of a record, bytes as they are (a NUL included), as a
  // damaged store or a faulty writer would leave it.
  void ReplaceStoredXml(std::string_view channel, std::uint64_t record, std::string_view xml) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((directory_ / "eventlog.db").string().c_str(), &db), SQLITE_OK);
    // The other connections may hold a lock on the database, so wait up to 5 seconds instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE events SET xml = ?1 WHERE record_id = ?2 AND channel_id = "
                                 "(SELECT id FROM channels WHERE name = ?3)",
                                 -1, &statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // The explicit length carries NUL bytes along, where -1 would stop at the first one.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(statement, 1, xml.data(), static_cast<int>(xml.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(record));
    sqlite3_bind_text(statement, 3, channel.data(), static_cast<int>(channel.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    // Exactly one row must change. With a wrong record or channel the statement still succeeds,
    // and the test would go on with an undamaged event.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  std::filesystem::path directory_;
  std::shared_ptr<platform::standin::StandinWevtApi> standin_;
  std::shared_ptr<WatchedWevtApi> api_;
  std::unique_ptr<platform::standin::EventStore> writer_;
};

}  // namespace quillon::eventlog::testing
