#include "platform/standin/event_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/standin/accounts_standin.h"
#include "platform/standin/change_marker.h"
#include "platform/standin/sqlite_setup.h"

namespace quillon::platform::standin {
namespace {

constexpr int kBusyTimeoutMs = 10000;

std::atomic<std::uint64_t> rows_decoded_in_process{0};

// Every program keeps its connections open for its whole run (the plugin several), so each holds a
// small page cache and reads through the file system's cache: a memory map would leave every page
// ever read resident in the process, and a large cache would fill up as a channel is read once.
// Reading runs through pages in order and writing appends, so neither gains from more.
// A new store gets pages large enough for several events each: writing and checkpointing then
// cost a quarter of the system calls of the default size. Larger pages gained nothing measurable
// and cost an idle reader a page cache of several of them.
constexpr const char* kConnectionCacheSize = "PRAGMA cache_size=-1024";
constexpr const char* kWriterCacheSize = "PRAGMA cache_size=-8192";
constexpr const char* kConnectionSettings[] = {"PRAGMA page_size=16384",    "PRAGMA journal_mode=WAL",
                                               "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                                               kConnectionCacheSize,        "PRAGMA mmap_size=0"};

constexpr const char* kChannelsTable = R"sql(
CREATE TABLE IF NOT EXISTS channels (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  next_record_id INTEGER NOT NULL DEFAULT 1
);
)sql";

// `id` is the event's key, see EventKey.
constexpr const char* kEventsTable = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES channels(id),
  record_id INTEGER NOT NULL,
  provider TEXT NOT NULL,
  provider_guid TEXT NOT NULL,
  qualifiers INTEGER,
  event_id INTEGER NOT NULL,
  version INTEGER NOT NULL,
  level INTEGER NOT NULL,
  task INTEGER NOT NULL,
  opcode INTEGER NOT NULL,
  keywords INTEGER NOT NULL,
  time_created INTEGER NOT NULL,
  process_id INTEGER NOT NULL,
  thread_id INTEGER NOT NULL,
  computer TEXT NOT NULL,
  user_sid TEXT NOT NULL,
  xml TEXT NOT NULL,
  inserts BLOB,
  rendered INTEGER
);
)sql";

constexpr const char* kOtherTables = R"sql(
CREATE TABLE IF NOT EXISTS publishers (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  definition TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
  sid TEXT PRIMARY KEY COLLATE NOCASE,
  name TEXT NOT NULL,
  domain TEXT NOT NULL,
  type INTEGER NOT NULL
);
)sql";

// An event's key: its channel's number in the high bits and its record number in the low ones. A
// channel's events lie together in record order, where a separate index on both numbers would
// cost every insert a second tree to update. The SQL below spells the same with `<< 40`.
constexpr int kRecordBits = 40;
constexpr std::uint64_t kRecordLimit = std::uint64_t{1} << kRecordBits;
// A record number of kRecordLimit or more gives the key that follows the channel's last one.
std::int64_t EventKey(std::int64_t channel_id, std::uint64_t record_id) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(channel_id) << kRecordBits) +
                                   std::min(record_id, kRecordLimit));
}

// The events table's columns after the key, as every layout of it has them.
constexpr const char* kEventRowColumns =
    "channel_id, record_id, provider, provider_guid, qualifiers, event_id, version, level, task, opcode, "
    "keywords, time_created, process_id, thread_id, computer, user_sid, xml, inserts, rendered";

// A channel's oldest and newest record number, for a row of `channels c`. Its events need no
// counting: their numbers run without gaps from the oldest to the newest, as numbers are given in
// order in the transaction that writes the events, and events leave only when the channel is cleared.
constexpr const char* kChannelEventFacts =
    "(SELECT min(e.id) FROM events e WHERE e.id > (c.id << 40) AND e.id < ((c.id + 1) << 40)) - (c.id << "
    "40), "
    "(SELECT max(e.id) FROM events e WHERE e.id > (c.id << 40) AND e.id < ((c.id + 1) << 40)) - (c.id << 40)";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Error SqliteError(sqlite3* db, std::string_view context) {
  return Error(fmt::format("event store: {}: {}", context, sqlite3_errmsg(db)));
}

// One prepared statement in use: binds, steps, and resets itself when the use ends.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // For text that outlives the statement's next step.
  Statement& BindUncopied(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& BindBlobUncopied(int index, std::string_view bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& BindNull(int index) {
    sqlite3_bind_null(statement_, index);
    return *this;
  }
  // True for a row, false when done.
  Result<bool> Step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(SqliteError(db_, sqlite3_sql(statement_)));
  }
  Status Run() {
    auto step = Step();
    if (!step) return std::unexpected(step.error());
    return Ok();
  }
  // Readies the statement for another use with new parameters.
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(statement_, column));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

}  // namespace

namespace {
constexpr std::size_t kEventColumnCount = 20;
constexpr std::size_t kRowsPerInsert = 32;

// The insert of `rows` events in one statement (only 1 and kRowsPerInsert are used). The text
// lives as long as the program, as prepared statements are found by it.
const std::string& InsertEventsSql(std::size_t rows) {
  auto build = [](std::size_t count) {
    std::string sql = fmt::format("INSERT INTO events(id, {}) VALUES ", kEventRowColumns);
    for (std::size_t row = 0; row < count; ++row) {
      sql += row == 0 ? "(" : ", (";
      for (std::size_t column = 0; column < kEventColumnCount; ++column) {
        if (column > 0) sql += ", ";
        sql += fmt::format("?{}", row * kEventColumnCount + column + 1);
      }
      sql += ')';
    }
    return sql;
  };
  static const std::string single = build(1);
  static const std::string several = build(kRowsPerInsert);
  return rows == 1 ? single : several;
}

// An event's insertion strings as stored: each followed by a zero byte (XML text has none).
// A channel being appended to: the number its next event gets.
struct ChannelCursor {
  std::int64_t id;
  std::string name;
  std::uint64_t next;
};
}  // namespace

namespace {
// What the log gathers before it is copied into the database (the library's own default is a
// thousand pages, whatever their size).
constexpr std::int64_t kCheckpointBytes = 16 << 20;
// What the log may hold before the writer copies the rest itself, so that it can start over.
constexpr std::int64_t kWriterCheckpointBytes = 4 * kCheckpointBytes;

// Copies the write-ahead log into the database on a thread and a connection of its own, where a
// writer would otherwise do it in the middle of a commit: a checkpoint waits for the disk twice
// (the log, then the database, made durable), and a bulk import spent about a third of its time
// in those waits. Writes stay as durable as before; the writer just does not wait for them.
class BackgroundCheckpointer {
 public:
  // Starts checkpointing for `writer` (whose own automatic checkpoints it replaces); nothing when
  // the second connection cannot be had, which leaves the writer checkpointing as before.
  static std::unique_ptr<BackgroundCheckpointer> Start(sqlite3* writer, const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(SqliteFileName(path).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database connection(raw);
    // A connection learns that the database keeps a log only when it first reads it; until then
    // its checkpoints do nothing.
    if (rc != SQLITE_OK ||
        sqlite3_exec(raw, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    std::int64_t page_size = 0;
    auto read_page_size = [](void* out, int, char** values, char**) {
      if (values[0] != nullptr) *static_cast<std::int64_t*>(out) = std::strtoll(values[0], nullptr, 10);
      return 0;
    };
    if (sqlite3_exec(raw, "PRAGMA page_size", read_page_size, &page_size, nullptr) != SQLITE_OK ||
        page_size <= 0) {
      return nullptr;
    }
    std::unique_ptr<BackgroundCheckpointer> checkpointer(new BackgroundCheckpointer(std::move(connection)));
    checkpointer->checkpoint_frames_ = static_cast<int>(kCheckpointBytes / page_size);
    checkpointer->writer_checkpoint_frames_ = static_cast<int>(kWriterCheckpointBytes / page_size);
    try {
      checkpointer->thread_ = std::thread([self = checkpointer.get()] { self->Run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    sqlite3_wal_hook(writer, &BackgroundCheckpointer::AfterCommit, checkpointer.get());
    checkpointer->writer_ = writer;
    return checkpointer;
  }

  ~BackgroundCheckpointer() {
    // The writer checkpoints by itself again; what is left in the log is copied when the last
    // connection closes, as always.
    if (writer_ != nullptr) sqlite3_wal_autocheckpoint(writer_, checkpoint_frames_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  BackgroundCheckpointer(const BackgroundCheckpointer&) = delete;
  BackgroundCheckpointer& operator=(const BackgroundCheckpointer&) = delete;

 private:
  explicit BackgroundCheckpointer(Database connection) : connection_(std::move(connection)) {}

  // Runs on the writer's thread after each commit, with the frames now in the log.
  static int AfterCommit(void* self_pointer, sqlite3* writer, const char* database, int frames) {
    auto* self = static_cast<BackgroundCheckpointer*>(self_pointer);
    if (frames >= self->writer_checkpoint_frames_) {
      // The log starts over only when a write begins with all of it copied, which a writer that
      // keeps writing seldom leaves time for: from this length on it copies the rest itself (most is
      // copied already) so that the log does not grow for as long as the writing goes on. This
      // also bounds the log when the thread cannot checkpoint at all.
      int log_frames = 0;
      int copied_frames = 0;
      if (sqlite3_wal_checkpoint_v2(writer, database, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                    &copied_frames) == SQLITE_OK) {
        std::lock_guard lock(self->mutex_);
        self->copied_frames_ = copied_frames;
      }
      return SQLITE_OK;
    }
    {
      std::lock_guard lock(self->mutex_);
      // A log that was started over holds only new frames.
      const int copied = frames >= self->copied_frames_ ? self->copied_frames_ : 0;
      if (frames - copied < self->checkpoint_frames_) return SQLITE_OK;
      self->requested_ = true;
    }
    self->wake_.notify_one();
    return SQLITE_OK;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      int log_frames = 0;
      int copied_frames = 0;
      // A checkpoint that cannot copy everything (a reader still needs old frames) copies what it
      // can; the next commit asks again.
      const int rc = sqlite3_wal_checkpoint_v2(connection_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               &log_frames, &copied_frames);
      lock.lock();
      copied_frames_ = rc == SQLITE_OK ? copied_frames : 0;
    }
  }

  Database connection_;
  sqlite3* writer_ = nullptr;
  int checkpoint_frames_ = 0;         // kCheckpointBytes in frames of the store's pages
  int writer_checkpoint_frames_ = 0;  // kWriterCheckpointBytes likewise
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  int copied_frames_ = 0;  // of the log as the last checkpoint found it
};
}  // namespace

struct EventStore::Impl {
  std::filesystem::path path;
  Database db;
  std::mutex mutex;  // one connection, used by one thread at a time
  std::unordered_map<std::string_view, StatementHandle> statements;
  bool writing = false;  // whether events were appended through this connection
  // Started by the first append: only writing programs need it. Declared after `db`, so stopped first.
  std::unique_ptr<BackgroundCheckpointer> checkpointer;

  Result<Statement> Prepare(const char* sql) {
    auto found = statements.find(sql);
    if (found == statements.end()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
          SQLITE_OK) {
        return std::unexpected(SqliteError(db.get(), fmt::format("preparing {}", sql)));
      }
      found = statements.emplace(sql, StatementHandle(statement)).first;
    }
    return Statement(db.get(), found->second.get());
  }

  void TouchChangeMarker() {
    // Readers are told only now that the commit is visible.
    standin::TouchChangeMarker(ChangeMarker(path));
  }

  Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
      sqlite3_free(message);
      return Fail(fmt::format("event store: {}", text));
    }
    return Ok();
  }

  // Brings a store made by an earlier build up to date: runs `change` unless `probe` (a query that
  // compiles only once the change is made) compiles already. Under the write lock and checked again
  // inside it, as another program opening the same store may be making the change too.
  Status MigrateOnce(const char* probe, const char* change) {
    auto done = [&] {
      sqlite3_stmt* statement = nullptr;
      const int rc = sqlite3_prepare_v2(db.get(), probe, -1, &statement, nullptr);
      sqlite3_finalize(statement);
      return rc == SQLITE_OK;
    };
    if (done()) return Ok();
    if (Status begun = Exec("BEGIN IMMEDIATE"); !begun) return begun;
    Status changed = done() ? Ok() : Exec(change);
    if (!changed) {
      (void)Exec("ROLLBACK");
      return done() ? Ok() : changed;
    }
    return Exec("COMMIT");
  }

  // A store made before events kept their message inputs gets the columns; its old rows have none.
  Status AddMessageInputColumns() {
    return MigrateOnce(
        "SELECT inserts, rendered FROM events",
        "ALTER TABLE events ADD COLUMN inserts BLOB; ALTER TABLE events ADD COLUMN rendered INTEGER");
  }

  // A store made before events were keyed by channel and record number gets the keys: its events
  // are copied into a table of the new layout.
  Status KeyEventsByChannelAndRecord() {
    static const std::string rekey = fmt::format(
        "ALTER TABLE events RENAME TO events_unkeyed; {} "
        "INSERT INTO events(id, {}) SELECT (channel_id << {}) + record_id, {} FROM events_unkeyed; "
        "DROP TABLE events_unkeyed;",
        kEventsTable, kEventRowColumns, kRecordBits, kEventRowColumns);
    return MigrateOnce("SELECT id FROM events", rekey.c_str());
  }

  Result<std::optional<ChannelInfo>> FindChannelLocked(std::string_view name) {
    static const std::string sql = fmt::format(
        "SELECT c.id, c.name, c.next_record_id, {} FROM channels c WHERE c.name = ?1", kChannelEventFacts);
    auto statement = Prepare(sql.c_str());
    if (!statement) return std::unexpected(statement.error());
    statement->Bind(1, name);
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ChannelInfo>();
    return std::optional<ChannelInfo>(ChannelFromRow(*statement));
  }

  static ChannelInfo ChannelFromRow(const Statement& row) {
    ChannelInfo info;
    info.id = row.Int(0);
    info.name = row.Text(1);
    info.next_record = static_cast<std::uint64_t>(row.Int(2));
    info.oldest_record = static_cast<std::uint64_t>(row.Int(3));
    info.newest_record = static_cast<std::uint64_t>(row.Int(4));
    info.event_count = info.newest_record == 0 ? 0 : info.newest_record - info.oldest_record + 1;
    return info;
  }

  // What appending needs of a channel: its id, name and next number, without counting its events
  // (which reads the whole channel).
  Result<std::optional<ChannelCursor>> ChannelCursorLocked(std::string_view name) {
    auto statement = Prepare("SELECT id, name, next_record_id FROM channels WHERE name = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->Bind(1, name);
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ChannelCursor>();
    return std::optional<ChannelCursor>(
        ChannelCursor{statement->Int(0), statement->Text(1), static_cast<std::uint64_t>(statement->Int(2))});
  }

  Status CreateChannelLocked(std::string_view name) {
    auto statement = Prepare("INSERT OR IGNORE INTO channels(name) VALUES (?1)");
    if (!statement) return std::unexpected(statement.error());
    return statement->Bind(1, name).Run();
  }

  Result<std::optional<Publisher>> FindPublisherLocked(std::string_view name) {
    auto statement = Prepare("SELECT definition FROM publishers WHERE name = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->Bind(1, name);
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Publisher>();
    auto publisher = PublisherFromJson(statement->Text(0));
    if (!publisher)
      return std::unexpected(Error::Wrap(fmt::format("stored publisher '{}'", name), publisher.error()));
    return std::optional<Publisher>(std::move(*publisher));
  }

  // The events whose keys lie strictly between the two given.
  Result<std::vector<StoredEvent>> ReadEvents(const char* sql, std::int64_t after_key,
                                              std::int64_t before_key, std::size_t limit) {
    auto statement = Prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->Bind(1, after_key).Bind(2, before_key).Bind(3, static_cast<std::int64_t>(limit));
    std::vector<StoredEvent> events;
    events.reserve(std::min<std::size_t>(limit, 1024));
    while (true) {
      auto row = statement->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      StoredEvent& event = events.emplace_back();
      event.channel = statement->Text(0);
      event.record_id = static_cast<std::uint64_t>(statement->Int(1));
      event.provider = statement->Text(2);
      event.event_id = static_cast<std::uint32_t>(statement->Int(3));
      event.level = static_cast<std::uint8_t>(statement->Int(4));
      event.task = static_cast<std::uint16_t>(statement->Int(5));
      event.opcode = static_cast<std::uint8_t>(statement->Int(6));
      event.keywords = static_cast<std::uint64_t>(statement->Int(7));
      event.time_created_ns = statement->Int(8);
      event.computer = statement->Text(9);
      event.user_sid = statement->Text(10);
      event.xml = statement->Text(11);
      if (!statement->IsNull(12) && !statement->IsNull(13)) {
        event.message_inputs = StoredMessageInputs{statement->Int(13) != 0, statement->Text(12)};
      }
    }
    rows_decoded_in_process.fetch_add(events.size(), std::memory_order_relaxed);
    return events;
  }
};

EventStore::EventStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventStore::~EventStore() {
  if (impl_) impl_->statements.clear();
}

std::filesystem::path EventStore::DefaultPath() {
  if (const char* configured = std::getenv("QUILLON_EVENTLOG_DB");
      configured != nullptr && *configured != '\0') {
    return configured;
  }
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    data_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data_home = std::filesystem::path(home) / ".local" / "share";
  } else {
    data_home = std::filesystem::current_path();
  }
  return data_home / "quillon" / "eventlog.db";
}

Result<std::unique_ptr<EventStore>> EventStore::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  PrepareSqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(SqliteFileName(path).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  impl->db.reset(raw);
  if (rc != SQLITE_OK) {
    return Fail(fmt::format("cannot open the event store {}: {}", path.string(),
                            raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  for (const char* setup : kConnectionSettings) {
    if (auto status = impl->Exec(setup); !status) {
      return std::unexpected(
          Error::Wrap(fmt::format("opening the event store {}", path.string()), status.error()));
    }
  }
  for (const char* table : {kChannelsTable, kEventsTable, kOtherTables}) {
    if (auto status = impl->Exec(table); !status) {
      return std::unexpected(
          Error::Wrap(fmt::format("opening the event store {}", path.string()), status.error()));
    }
  }
  if (auto status = impl->AddMessageInputColumns(); !status) {
    return std::unexpected(
        Error::Wrap(fmt::format("opening the event store {}", path.string()), status.error()));
  }
  if (auto status = impl->KeyEventsByChannelAndRecord(); !status) {
    return std::unexpected(
        Error::Wrap(fmt::format("opening the event store {}", path.string()), status.error()));
  }
  // The change marker must exist before anyone watches it.
  if (auto created = CreateChangeMarker(ChangeMarker(path)); !created) return std::unexpected(created.error());
  for (std::string_view channel : kDefaultChannels) {
    if (auto status = impl->CreateChannelLocked(channel); !status) return std::unexpected(status.error());
  }
  return std::unique_ptr<EventStore>(new EventStore(std::move(impl)));
}

const std::filesystem::path& EventStore::Path() const {
  return impl_->path;
}

std::filesystem::path EventStore::ChangeMarker(const std::filesystem::path& database) {
  return std::filesystem::path(database.string() + "-changes");
}

Result<std::vector<ChannelInfo>> EventStore::Channels() {
  std::lock_guard lock(impl_->mutex);
  static const std::string sql = fmt::format(
      "SELECT c.id, c.name, c.next_record_id, {} FROM channels c ORDER BY c.name", kChannelEventFacts);
  auto statement = impl_->Prepare(sql.c_str());
  if (!statement) return std::unexpected(statement.error());
  std::vector<ChannelInfo> channels;
  while (true) {
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    channels.push_back(Impl::ChannelFromRow(*statement));
  }
  return channels;
}

Result<std::optional<ChannelInfo>> EventStore::FindChannel(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  return impl_->FindChannelLocked(name);
}

Status EventStore::CreateChannel(std::string_view name) {
  if (name.empty()) return Fail("a channel needs a name");
  std::lock_guard lock(impl_->mutex);
  return impl_->CreateChannelLocked(name);
}

std::uint64_t MaxChannelRecords() {
  const char* text = std::getenv("QUILLON_EVENTLOG_MAX_RECORDS");
  if (text == nullptr || *text == '\0') return 0;
  std::uint64_t value = 0;
  const std::string_view digits(text);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

Result<std::uint64_t> EventStore::ClearChannel(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  auto channel = impl_->FindChannelLocked(name);
  if (!channel) return std::unexpected(channel.error());
  if (!*channel) return Fail(fmt::format("channel '{}' does not exist", name));
  auto statement = impl_->Prepare("DELETE FROM events WHERE id > (?1 << 40) AND id < ((?1 + 1) << 40)");
  if (!statement) return std::unexpected(statement.error());
  if (auto status = statement->Bind(1, (*channel)->id).Run(); !status) return std::unexpected(status.error());
  return static_cast<std::uint64_t>(sqlite3_changes64(impl_->db.get()));
}

Result<std::vector<std::uint64_t>> EventStore::Append(std::vector<EventDocument>& events,
                                                      const AppendOptions& options) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->writing) {
    // This program writes events: from now on its connection checkpoints in the background, and
    // keeps a cache large enough for a whole batch, which would otherwise have its pages spilled to
    // the log mid-transaction and read back from it. Pages are allocated as they are used; shrinking
    // the cache after every batch would hand them back and have them faulted in again for the next.
    impl_->writing = true;
    impl_->checkpointer = BackgroundCheckpointer::Start(impl_->db.get(), impl_->path);
    (void)impl_->Exec(kWriterCacheSize);
    // Statement journals (a multi-row insert keeps one inside its batch's transaction) in memory
    // rather than in a temporary file made and removed for every batch.
    (void)impl_->Exec("PRAGMA temp_store=MEMORY");
  }
  if (auto status = impl_->Exec("BEGIN IMMEDIATE"); !status) return std::unexpected(status.error());
  std::unordered_map<std::string, ChannelCursor> cursors;  // by the lower-case name
  std::vector<std::uint64_t> record_ids;
  record_ids.reserve(events.size());

  auto append_all = [&]() -> Status {
    // First every event gets its number and its final text, then the rows are inserted several
    // to a statement: most of an insert's cost is the statement's own, not the row's.
    std::vector<std::string_view> texts;  // the text stored for each event
    texts.reserve(events.size());
    std::deque<std::string> with_rendering_info;  // texts made here, kept until inserted
    std::vector<std::string_view> inserts;        // each event's insertion strings, encoded
    inserts.reserve(events.size());
    std::deque<std::string> encoded_here;  // those not kept encoded by their documents
    std::vector<bool> rendered;            // whether the stored text carries RenderingInfo
    rendered.reserve(events.size());
    std::vector<std::int64_t> channel_ids;
    channel_ids.reserve(events.size());
    ChannelCursor* cursor = nullptr;
    std::string cursor_channel;  // the name `cursor` was looked up by, as the events write it
    for (std::size_t index = 0; index < events.size(); ++index) {
      EventDocument& event = events[index];
      std::string_view channel_name = options.channel.empty() ? event.Fields().channel : options.channel;
      auto context = [&](const Error& error) {
        return std::unexpected(Error::Wrap(fmt::format("event {}", index + 1), error)
                                   .WithDetail(std::make_shared<FailedEventDetail>(index)));
      };
      if (channel_name.empty()) return context(Error(std::string(kEventWithoutChannel)));
      if (cursor == nullptr || channel_name != cursor_channel) {
        std::string key(channel_name);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto found = cursors.find(key);
        if (found == cursors.end()) {
          auto channel = impl_->ChannelCursorLocked(channel_name);
          if (!channel) return std::unexpected(channel.error());
          if (!*channel && options.create_channels) {
            if (auto status = impl_->CreateChannelLocked(channel_name); !status) return status;
            channel = impl_->ChannelCursorLocked(channel_name);
            if (!channel) return std::unexpected(channel.error());
          }
          if (!*channel) return context(Error(fmt::format("channel '{}' does not exist", channel_name)));
          found = cursors.emplace(key, std::move(**channel)).first;
        }
        cursor = &found->second;
        cursor_channel = channel_name;
      }
      if (cursor->next >= kRecordLimit) {
        return context(Error(fmt::format("channel '{}' has used up its record numbers", cursor->name)));
      }
      std::uint64_t record_id = cursor->next++;
      event.SetRecordId(record_id);
      if (event.Fields().channel != cursor->name) event.SetChannel(cursor->name);
      std::string_view xml = event.Xml();
      rendered.push_back(event.HasRenderingInfo());
      if (cursor->name == kForwardedEventsChannel && !event.HasRenderingInfo()) {
        auto publisher = impl_->FindPublisherLocked(event.Fields().provider);
        if (!publisher) return std::unexpected(publisher.error());
        const Publisher* metadata = *publisher ? &**publisher : nullptr;
        auto rendered_xml =
            WithRenderingInfo(xml, RenderingFor(metadata, event.Fields(), event.InsertionStrings()));
        if (!rendered_xml) return context(rendered_xml.error());
        xml = with_rendering_info.emplace_back(std::move(*rendered_xml));
        rendered.back() = true;
      }
      std::string storage;
      std::string_view encoded = event.EncodedInsertionStrings(storage);
      if (encoded.data() == storage.data()) encoded = encoded_here.emplace_back(std::move(storage));
      inserts.push_back(encoded);
      texts.push_back(xml);
      channel_ids.push_back(cursor->id);
      record_ids.push_back(record_id);
    }

    // The events' texts stay put until the inserts have run: bound without copies. The statements
    // are reset for good when this ends.
    auto bind_row = [&](Statement& statement, int first, std::size_t index) {
      const EventFields& f = events[index].Fields();
      statement.Bind(first, EventKey(channel_ids[index], record_ids[index]))
          .Bind(first + 1, channel_ids[index])
          .Bind(first + 2, static_cast<std::int64_t>(record_ids[index]))
          .BindUncopied(first + 3, f.provider)
          .BindUncopied(first + 4, f.provider_guid);
      if (f.qualifiers) {
        statement.Bind(first + 5, static_cast<std::int64_t>(*f.qualifiers));
      } else {
        statement.BindNull(first + 5);
      }
      statement.Bind(first + 6, static_cast<std::int64_t>(f.event_id))
          .Bind(first + 7, static_cast<std::int64_t>(f.version))
          .Bind(first + 8, static_cast<std::int64_t>(f.level))
          .Bind(first + 9, static_cast<std::int64_t>(f.task))
          .Bind(first + 10, static_cast<std::int64_t>(f.opcode))
          .Bind(first + 11, static_cast<std::int64_t>(f.keywords))
          .Bind(first + 12, f.time_created_ns)
          .Bind(first + 13, static_cast<std::int64_t>(f.process_id))
          .Bind(first + 14, static_cast<std::int64_t>(f.thread_id))
          .BindUncopied(first + 15, f.computer)
          .BindUncopied(first + 16, f.user_sid)
          .BindUncopied(first + 17, texts[index])
          .BindBlobUncopied(first + 18, inserts[index])
          .Bind(first + 19, static_cast<std::int64_t>(rendered[index] ? 1 : 0));
    };
    std::size_t index = 0;
    if (events.size() >= kRowsPerInsert) {
      auto insert = impl_->Prepare(InsertEventsSql(kRowsPerInsert).c_str());
      if (!insert) return std::unexpected(insert.error());
      for (; index + kRowsPerInsert <= events.size(); index += kRowsPerInsert) {
        insert->Reset();
        for (std::size_t row = 0; row < kRowsPerInsert; ++row) {
          bind_row(*insert, static_cast<int>(row * kEventColumnCount + 1), index + row);
        }
        if (auto status = insert->Run(); !status) return status;
      }
    }
    if (index < events.size()) {
      auto insert = impl_->Prepare(InsertEventsSql(1).c_str());
      if (!insert) return std::unexpected(insert.error());
      for (; index < events.size(); ++index) {
        insert->Reset();
        bind_row(*insert, 1, index);
        if (auto status = insert->Run(); !status) return status;
      }
    }
    const std::uint64_t max_records = MaxChannelRecords();
    for (const auto& [name, cursor] : cursors) {
      auto statement = impl_->Prepare("UPDATE channels SET next_record_id = ?2 WHERE id = ?1");
      if (!statement) return std::unexpected(statement.error());
      if (auto status = statement->Bind(1, cursor.id).Bind(2, static_cast<std::int64_t>(cursor.next)).Run();
          !status) {
        return status;
      }
      // A channel that has reached its maximum size drops its oldest records, as a full log does.
      if (max_records == 0 || cursor.next - 1 <= max_records) continue;
      auto drop = impl_->Prepare("DELETE FROM events WHERE id > (?1 << 40) AND id <= (?1 << 40) + ?2");
      if (!drop) return std::unexpected(drop.error());
      if (auto status = drop->Bind(1, cursor.id).Bind(2, static_cast<std::int64_t>(cursor.next - 1 - max_records)).Run();
          !status) {
        return status;
      }
    }
    return Ok();
  };

  Status appended = append_all();
  if (auto status = std::move(appended); !status) {
    (void)impl_->Exec("ROLLBACK");
    return std::unexpected(status.error());
  }
  if (auto status = impl_->Exec("COMMIT"); !status) {
    (void)impl_->Exec("ROLLBACK");
    return std::unexpected(status.error());
  }
  impl_->TouchChangeMarker();
  return record_ids;
}

namespace {
constexpr const char* kEventColumns =
    "SELECT c.name, e.record_id, e.provider, e.event_id, e.level, e.task, e.opcode, e.keywords, "
    "e.time_created, "
    "e.computer, e.user_sid, e.xml, e.inserts, e.rendered FROM events e JOIN channels c ON c.id = "
    "e.channel_id ";
}

Result<std::vector<StoredEvent>> EventStore::ReadForward(std::int64_t channel_id, std::uint64_t after_record,
                                                         std::size_t limit, std::uint64_t last_record) {
  static const std::string sql =
      std::string(kEventColumns) + "WHERE e.id > ?1 AND e.id < ?2 ORDER BY e.id LIMIT ?3";
  if (last_record <= after_record) return std::vector<StoredEvent>();
  // The key after the last record's; the channel's keys end below the next channel's first.
  const std::int64_t before_key =
      last_record >= kRecordLimit ? EventKey(channel_id + 1, 0) : EventKey(channel_id, last_record + 1);
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadEvents(sql.c_str(), EventKey(channel_id, after_record), before_key, limit);
}

Result<std::vector<StoredEvent>> EventStore::ReadBackward(std::int64_t channel_id, std::uint64_t before_record,
                                                          std::size_t limit, std::uint64_t first_record) {
  static const std::string sql =
      std::string(kEventColumns) + "WHERE e.id > ?1 AND e.id < ?2 ORDER BY e.id DESC LIMIT ?3";
  if (first_record >= before_record) return std::vector<StoredEvent>();
  const std::int64_t after_key = first_record == 0 ? EventKey(channel_id, 0) : EventKey(channel_id, first_record - 1);
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadEvents(sql.c_str(), after_key, EventKey(channel_id, before_record), limit);
}

std::uint64_t RowsDecoded() {
  return rows_decoded_in_process.load(std::memory_order_relaxed);
}

Result<bool> EventStore::HasRecord(std::int64_t channel_id, std::uint64_t record_id) {
  std::lock_guard lock(impl_->mutex);
  if (record_id >= kRecordLimit) return false;
  auto statement = impl_->Prepare("SELECT 1 FROM events WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->Bind(1, EventKey(channel_id, record_id));
  return statement->Step();
}

Status EventStore::PutPublisher(const Publisher& publisher) {
  if (publisher.name.empty()) return Fail("a publisher needs a name");
  std::lock_guard lock(impl_->mutex);
  auto statement = impl_->Prepare("INSERT OR REPLACE INTO publishers(name, definition) VALUES (?1, ?2)");
  if (!statement) return std::unexpected(statement.error());
  return statement->Bind(1, publisher.name).Bind(2, PublisherToJson(publisher)).Run();
}

Result<std::optional<Publisher>> EventStore::FindPublisher(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  return impl_->FindPublisherLocked(name);
}

Result<std::vector<Publisher>> EventStore::Publishers() {
  std::lock_guard lock(impl_->mutex);
  auto statement = impl_->Prepare("SELECT name, definition FROM publishers ORDER BY name");
  if (!statement) return std::unexpected(statement.error());
  std::vector<Publisher> publishers;
  while (true) {
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto publisher = PublisherFromJson(statement->Text(1));
    if (!publisher) {
      return std::unexpected(
          Error::Wrap(fmt::format("stored publisher '{}'", statement->Text(0)), publisher.error()));
    }
    publishers.push_back(std::move(*publisher));
  }
  return publishers;
}

Result<bool> EventStore::RemovePublisher(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  auto statement = impl_->Prepare("DELETE FROM publishers WHERE name = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto status = statement->Bind(1, name).Run(); !status) return std::unexpected(status.error());
  return sqlite3_changes64(impl_->db.get()) > 0;
}

Status EventStore::PutAccount(const Account& account) {
  if (account.sid.empty() || account.name.empty()) return Fail("an account needs a SID and a name");
  // Kept under the SID's standard text, the form lookups ask for.
  auto sid = CanonicalSidText(account.sid);
  if (!sid) return Fail(Error::Wrap(fmt::format("bad SID '{}'", account.sid), sid.error()));
  std::lock_guard lock(impl_->mutex);
  auto statement =
      impl_->Prepare("INSERT OR REPLACE INTO accounts(sid, name, domain, type) VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return std::unexpected(statement.error());
  return statement->Bind(1, *sid)
      .Bind(2, account.name)
      .Bind(3, account.domain)
      .Bind(4, static_cast<std::int64_t>(account.type))
      .Run();
}

Result<std::optional<Account>> EventStore::FindAccountBySid(std::string_view sid_text) {
  // Accounts are kept under the standard text; no account is kept under a text that is not a SID.
  auto sid = CanonicalSidText(sid_text);
  if (!sid) return std::optional<Account>();
  std::lock_guard lock(impl_->mutex);
  auto statement = impl_->Prepare("SELECT sid, name, domain, type FROM accounts WHERE sid = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->Bind(1, *sid);
  auto row = statement->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(Account{statement->Text(0), statement->Text(1), statement->Text(2),
                                        static_cast<std::uint32_t>(statement->Int(3))});
}

}  // namespace quillon::platform::standin
