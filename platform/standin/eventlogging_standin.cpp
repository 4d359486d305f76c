/*
 * Serves the classic Windows event-log calls, the message-file calls and read-only registry
 * lookups from a SQLite store and plain message files. Opening calls hand out numbers from one
 * handle table in Impl, and later calls turn the number back into a log, module or key object.
 * Reads fetch stored event XML, turn it into binary EVENTLOGRECORD bytes and remember in the log
 * object where they stopped. Message tables loaded from disk supply the templates that
 * FormatMessage expands with the caller's strings. RegisterEventSource writes the registry rows
 * that the key functions later look up.
 */
#include "platform/standin/eventlogging_standin.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/accounts.h"
#include "platform/standin/change_marker.h"
#include "platform/standin/event_store.h"
#include "platform/standin/event_xml.h"
#include "platform/standin/sqlite_setup.h"
#include "platform/standin/text.h"
#include "platform/wevt_api.h"
#include "platform/win_errors.h"

namespace quillon::platform::standin {
namespace {

constexpr std::string_view kMessageTableHeader = "# quillon message table";
// How long SQLite waits for another connection's lock. It matters because RegisterEventSource
// opens its own connection to the same file that a live API object holds open.
constexpr int kBusyTimeoutMs = 10000;
// Rows fetched per round in ReadEventLog. A round that returns fewer rows than this is taken as
// the end of the log.
constexpr std::size_t kReadChunk = 64;
// Windows limits an expanded environment string to 32 K characters.
constexpr std::size_t kMaxExpandedLength = 32767;
constexpr std::uint64_t kAuditFailureKeyword = 0x0010000000000000ULL;
constexpr std::uint64_t kAuditSuccessKeyword = 0x0020000000000000ULL;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegSz = 1;

std::unexpected<Error> WinFail(std::uint32_t code) {
  return std::unexpected(EventLoggingError(code));
}

// Overwrites bytes already in `out`, low byte first, and does not grow it: `at + bytes` must lie
// within the vector and `bytes` must be at most 4. The value 0x1234 in 2 bytes becomes 34 12.
void PutLe(std::vector<std::byte>& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// Writes each unit low byte first, then a two-byte zero. An empty text therefore still takes two
// bytes, which keeps the count of strings in a record equal to the count of terminators.
void AppendUtf16z(std::vector<std::byte>& out, std::string_view text) {
  for (char16_t unit : ToUtf16(text)) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
}

// Pads by the size of the whole vector, not of the last item, so a buffer already on a 4-byte
// boundary gains nothing.
void PadTo4(std::vector<std::byte>& out) {
  while (out.size() % 4 != 0) out.push_back(std::byte{0});
}

// The audit keywords win over the level, and failure wins over success when both bits are set.
// Without them, levels 1 and 2 give an error, 3 a warning, and the rest, 0 included, information.
std::uint16_t EventTypeOf(std::uint8_t level, std::uint64_t keywords) {
  if (keywords & kAuditFailureKeyword) return kEventLogAuditFailure;
  if (keywords & kAuditSuccessKeyword) return kEventLogAuditSuccess;
  if (level == 1 || level == 2) return kEventLogErrorType;
  if (level == 3) return kEventLogWarningType;
  return kEventLogInformationType;
}

// Characters that are not hex digits are skipped before pairing, so "0A ff" gives the bytes 0x0A
// and 0xFF. A last digit without a partner is dropped.
std::vector<std::uint8_t> HexBytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    std::uint8_t value = 0;
    std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    bytes.push_back(value);
  }
  return bytes;
}

// The record of a stored event (see the top of the header).
Result<std::vector<std::byte>> RecordOf(const StoredEvent& stored) {
  auto document = EventDocument::Parse(stored.xml);
  if (!document) return std::unexpected(document.error());
  const EventFields& f = document->Fields();
  EventLogRecordFields fields;
  fields.record_number = static_cast<std::uint32_t>(stored.record_id);
  // The record holds whole seconds in 32 unsigned bits, so the fraction is cut off and a time
  // before 1970 becomes 0.
  const std::int64_t seconds = stored.time_created_ns / 1'000'000'000;
  fields.time_generated = seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
  fields.time_written = fields.time_generated;
  // The classic identifier carries the qualifiers in its upper half: qualifiers 0xC000 with event
  // id 7 give 0xC0000007. Absent qualifiers count as 0.
  fields.event_id = (static_cast<std::uint32_t>(f.qualifiers.value_or(0)) << 16) | (f.event_id & 0xFFFF);
  fields.event_type = EventTypeOf(f.level, f.keywords);
  fields.event_category = f.task;
  // The classic source name goes first where the event has one. The provider name stands in only
  // when it is empty.
  fields.source_name = f.event_source_name.empty() ? f.provider : f.event_source_name;
  fields.computer_name = f.computer;
  // A SID text that cannot be converted does not fail the record. The record then goes out with an
  // empty SID.
  if (!f.user_sid.empty()) {
    if (auto sid = LocalAccounts().ConvertStringSidToSid(f.user_sid)) fields.user_sid = *std::move(sid);
  }
  fields.strings = document->InsertionStrings();
  // A Binary element of EventData carries the record's data, not a string.
  if (stored.xml.find("Binary") != std::string::npos) {
    // The document is parsed a second time because EventDocument keeps only text and fields, not
    // the tree. The plain text search above spares events without the word this cost.
    pugi::xml_document xml;
    if (xml.load_buffer(stored.xml.data(), stored.xml.size(), EventParseFlags())) {
      pugi::xml_node data = xml.document_element().child("EventData");
      // Counts element children only, so that it matches the position in the insertion strings,
      // which come from the same children in document order. For Data, Data, Binary the index
      // reaches 2: the third string is removed and its hex digits become the record's data.
      std::size_t index = 0;
      for (pugi::xml_node item : data.children()) {
        if (item.type() != pugi::node_element) continue;
        if (std::string_view(item.name()) == "Binary" && index < fields.strings.size()) {
          fields.data = HexBytes(item.child_value());
          fields.strings.erase(fields.strings.begin() + static_cast<std::ptrdiff_t>(index));
          break;
        }
        ++index;
      }
    }
  }
  return EncodeEventLogRecord(fields);
}

// ---- the registry tables --------------------------------------------------------------------

constexpr const char* kRegistrySchema = R"sql(
CREATE TABLE IF NOT EXISTS registry_keys (
  path TEXT PRIMARY KEY COLLATE NOCASE
);
CREATE TABLE IF NOT EXISTS registry_values (
  path TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (path, name)
);
)sql";

// sqlite3_close_v2 tolerates statements that are still open and defers the real close until they
// are finalized, so the order in which these owners go away is not critical.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// sqlite3_errmsg describes the latest failed call on the connection, so this has to run before
// anything else uses `db`.
Error SqliteError(sqlite3* db, std::string_view context) {
  return Error(fmt::format("registry: {}: {}", context, sqlite3_errmsg(db)));
}

// Opens a connection to the store's own file and creates the two registry tables if they are
// missing, so the order in which programs first touch a store does not matter. The caller owns the
// connection.
Result<Database> OpenRegistry(const std::filesystem::path& store_path) {
  PrepareSqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(SqliteFileName(store_path).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  // Ownership is taken before the result is checked because SQLite usually returns a connection
  // even when opening fails, and that one must be closed too. It is null only when none could be
  // allocated, hence the sqlite3_errstr branch below.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return Fail(fmt::format("cannot open the registry in {}: {}", store_path.string(),
                            raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  char* message = nullptr;
  if (sqlite3_exec(raw, kRegistrySchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer.
    std::string text = message != nullptr ? message : sqlite3_errmsg(raw);
    sqlite3_free(message);
    return Fail(fmt::format("registry: {}", text));
  }
  return db;
}

// The SQL must be zero-terminated, as the length of -1 makes SQLite read up to the NUL. On failure
// the SQL itself becomes the context of the error text.
Result<Statement> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return Fail(SqliteError(db, sql));
  return Statement(statement);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be passed. Parameter indexes
// start at 1.
void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A key exists if it was written itself or if a deeper key was, so parents need no rows of their
// own. For the path A\B the query compares the first four characters of each stored path with
// "A\B\": A\B\C matches, A\Bc does not. Letter case is ignored in both comparisons.
Result<bool> KeyExists(sqlite3* db, std::string_view path) {
  auto statement = Prepare(db,
                           "SELECT 1 FROM registry_keys WHERE path = ?1 OR "
                           "lower(substr(path, 1, length(?1) + 1)) = lower(?1 || '\\') LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  BindText(statement->get(), 1, path);
  int rc = sqlite3_step(statement->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db, "looking up a key"));
}

// ---- change notifications ------------------------------------------------------------------

// ---- handle objects ------------------------------------------------------------------------

struct LogObject {
  // Reads and counts go by this id. The name beside it is the one the store found, which for an
  // unknown log is that of the fallback channel.
  std::int64_t channel_id = 0;
  std::string name;
  // The record the last read ended on, in the direction of that read; none before the first read.
  std::optional<std::uint64_t> position;
  // A position counts only for a read in this same direction. Turning around starts again from the
  // other end of the log.
  bool forwards = true;
};

// Messages are held as UTF-16, converted once at load, because both the expansion and the caller's
// buffer work in UTF-16 units.
struct ModuleObject {
  std::string path;
  std::map<std::uint32_t, std::u16string> messages;
};

// Holds only the path. Values are queried from the database on each call, so a change committed
// after the key was opened is seen.
struct KeyObject {
  std::string path;
};

using HandleObject =
    std::variant<std::shared_ptr<LogObject>, std::shared_ptr<ModuleObject>, std::shared_ptr<KeyObject>>;

bool IsInsertDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

}  // namespace

// ---- encoding ------------------------------------------------------------------------------

std::vector<std::byte> EncodeEventLogRecord(const EventLogRecordFields& fields) {
  std::vector<std::byte> out(kEventLogRecordFixedSize);
  AppendUtf16z(out, fields.source_name);
  AppendUtf16z(out, fields.computer_name);
  PadTo4(out);
  const auto sid_offset = static_cast<std::uint32_t>(out.size());
  for (std::uint8_t b : fields.user_sid) out.push_back(static_cast<std::byte>(b));
  const auto string_offset = static_cast<std::uint32_t>(out.size());
  for (const std::string& text : fields.strings) AppendUtf16z(out, text);
  const auto data_offset = static_cast<std::uint32_t>(out.size());
  for (std::uint8_t b : fields.data) out.push_back(static_cast<std::byte>(b));
  PadTo4(out);
  // The total length stands both at the start and in the last four bytes, which lets a reader walk
  // records backwards. Padding comes first, so adding these four keeps the total a multiple of 4.
  const auto length = static_cast<std::uint32_t>(out.size() + 4);
  out.resize(length);
  PutLe(out, 0, length, 4);
  PutLe(out, 4, kEventLogSignature, 4);
  PutLe(out, 8, fields.record_number, 4);
  PutLe(out, 12, fields.time_generated, 4);
  PutLe(out, 16, fields.time_written, 4);
  PutLe(out, 20, fields.event_id, 4);
  PutLe(out, 24, fields.event_type, 2);
  PutLe(out, 26, static_cast<std::uint32_t>(fields.strings.size()), 2);
  PutLe(out, 28, fields.event_category, 2);
  PutLe(out, 30, 0, 2);  // ReservedFlags
  PutLe(out, 32, 0, 4);  // ClosingRecordNumber
  PutLe(out, 36, string_offset, 4);
  PutLe(out, 40, static_cast<std::uint32_t>(fields.user_sid.size()), 4);
  PutLe(out, 44, sid_offset, 4);
  PutLe(out, 48, static_cast<std::uint32_t>(fields.data.size()), 4);
  PutLe(out, 52, data_offset, 4);
  PutLe(out, length - 4, length, 4);
  return out;
}

// ---- message tables ------------------------------------------------------------------------

Result<MessageTable> ParseMessageTable(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  if (!std::getline(lines, line)) return Fail("empty message file");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kMessageTableHeader)
    return Fail("not a message file: the first line must be '# quillon message table'");
  MessageTable table;
  for (std::size_t number = 2; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // A line with nothing after the id gives npos here; the whole line is then the id and the
    // message stays empty. A line that begins with a blank gives 0, thus an empty id, and is
    // refused below.
    std::size_t end = line.find_first_of(" \t");
    std::string_view id_text = std::string_view(line).substr(0, end);
    int base = 10;
    // The prefix counts only with something behind it. A bare "0x" stays decimal, parsing stops at
    // the x, and the line is refused.
    if (id_text.size() > 2 && id_text[0] == '0' && (id_text[1] == 'x' || id_text[1] == 'X')) {
      base = 16;
      id_text.remove_prefix(2);
    }
    std::uint32_t id = 0;
    auto [stop, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id, base);
    // The id must use up all of its text and fit 32 bits: "12a" and "4294967296" both fail.
    // "0x400003E8" is read as 1073742824.
    if (id_text.empty() || error != std::errc() || stop != id_text.data() + id_text.size()) {
      return Fail(fmt::format("message file line {}: bad message id", number));
    }
    std::string message;
    if (end != std::string::npos) {
      std::size_t start = line.find_first_not_of(" \t", end);
      if (start != std::string::npos) message = line.substr(start);
    }
    // When an id occurs twice, the later line wins.
    table.insert_or_assign(id, std::move(message));
  }
  return table;
}

// Writes the format ParseMessageTable reads, header line included. An empty message leaves a blank
// after the id, which reads back as empty.
std::string MessageTableText(const MessageTable& table) {
  std::string text = std::string(kMessageTableHeader) + "\n";
  for (const auto& [id, message] : table) {
    if (message.find_first_of("\r\n") != std::string::npos) {
      // A line break inside a text would end it, and a carriage return at its end would be taken for
      // part of the line's end: %n and %r are the ways to write them.
      std::string flat;
      for (char c : message) {
        if (c == '\n') {
          flat += "%n";
        } else if (c == '\r') {
          flat += "%r";
        } else {
          flat += c;
        }
      }
      text += fmt::format("0x{:08X} {}\n", id, flat);
    } else {
      text += fmt::format("0x{:08X} {}\n", id, message);
    }
  }
  return text;
}

// Opened in binary mode so that line ends go out as written, and truncated so that nothing of a
// longer earlier file remains.
Status WriteMessageFile(const std::filesystem::path& path, const MessageTable& table) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(ErrnoError(fmt::format("writing {}", path.string()), errno));
  out << MessageTableText(table);
  // Closing flushes the buffer, so a full disk may show only here. The check has to come after it.
  out.close();
  if (!out) return Fail(ErrnoError(fmt::format("writing {}", path.string()), errno));
  return Ok();
}

// Copies `text` while replacing % sequences. Inserts are numbered from 1 in the text and from 0 in
// the call to `argument`. An insert beyond `argument_count`, a format other than s, ws or S, or a
// failing `argument` fails the whole expansion. Inserted values are not scanned again, so a %
// inside one stays as it is.
Result<std::u16string> ExpandMessage(std::u16string_view text,
                                     const std::function<Result<std::u16string>(std::size_t index)>& argument,
                                     std::size_t argument_count, bool ignore_inserts) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // A lone % at the very end has nothing to escape and is kept.
    if (i + 1 >= text.size()) {
      out.push_back(u'%');
      break;
    }
    const char16_t next = text[i + 1];
    // %0 ends the message: the rest of the template is dropped, so "Done%0 now" gives "Done".
    if (next == u'0') break;
    if (IsInsertDigit(next)) {
      // From here `i` is left on the last character consumed, because the loop steps past it. In
      // "%12!s!" the index becomes 12 with `i` at 2, the closing mark is found at 5, the format is
      // the one character at 4, and `i` ends at 5.
      const std::size_t start = i;
      std::size_t index = next - u'0';
      i += 1;
      // Two digits at most belong to an insert: "%123" is insert 12 followed by the character 3.
      if (i + 1 < text.size() && IsInsertDigit(text[i + 1])) {
        index = index * 10 + (text[i + 1] - u'0');
        i += 1;
      }
      // An optional !format! follows.
      std::u16string_view format = u"s";
      if (i + 1 < text.size() && text[i + 1] == u'!') {
        const std::size_t close = text.find(u'!', i + 2);
        // An opening ! without a closing one is an error even when inserts are to be left alone.
        if (close == std::u16string_view::npos) return WinFail(kErrorInvalidParameter);
        format = text.substr(i + 2, close - i - 2);
        i = close;
      }
      if (ignore_inserts) {
        // The insert is copied as written, format included, so that a later pass can still expand
        // it. Other sequences such as %n are replaced in this mode too.
        out.append(text.substr(start, i - start + 1));
        continue;
      }
      if (format != u"s" && format != u"ws" && format != u"S") return WinFail(kErrorInvalidParameter);
      // This check keeps `index - 1` inside the argument array, which FormatMessage's callback
      // then indexes without testing again.
      if (index == 0 || index > argument_count) return WinFail(kErrorInvalidParameter);
      auto value = argument(index - 1);
      if (!value) return std::unexpected(value.error());
      out += *value;
      continue;
    }
    i += 1;
    switch (next) {
      case u'n':
        out += u"\r\n";
        break;
      case u't':
        out.push_back(u'\t');
        break;
      case u'r':
        out.push_back(u'\r');
        break;
      default:  // %% %. %! "% " and anything else: the character itself
        out.push_back(next);
    }
  }
  return out;
}

// Creates the source's key if needed and replaces its message-file value, or removes that value
// when `message_files` is absent. It works on its own connection, so no API object has to be open;
// one that is open sees the change once it is committed.
Status RegisterEventSource(const std::filesystem::path& store_path, std::string_view log_name,
                           std::string_view source_name, std::optional<std::string> message_files) {
  // A backslash separates key levels, so one inside a name would put the source at a different
  // depth from where lookups expect it.
  if (log_name.empty() || source_name.empty()) return Fail("an event source needs a log and a name");
  if (log_name.find('\\') != std::string_view::npos || source_name.find('\\') != std::string_view::npos) {
    return Fail("log and source names cannot contain a backslash");
  }
  auto db = OpenRegistry(store_path);
  if (!db) return std::unexpected(db.error());
  const std::string key = fmt::format("{}\\{}\\{}", kEventLogSourcesKey, log_name, source_name);
  sqlite3* raw = db->get();
  auto exec = [&](const char* sql) -> Status {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(SqliteError(raw, sql));
    return Ok();
  };
  // IMMEDIATE takes the write lock at the start. Waiting for another writer then happens here,
  // under the busy timeout, and not halfway through the changes.
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
  // The statements live inside this lambda so that they are finalized before COMMIT or ROLLBACK
  // runs.
  auto write = [&]() -> Status {
    auto insert_key = Prepare(raw, "INSERT OR IGNORE INTO registry_keys(path) VALUES (?1)");
    if (!insert_key) return std::unexpected(insert_key.error());
    BindText(insert_key->get(), 1, key);
    if (sqlite3_step(insert_key->get()) != SQLITE_DONE) return Fail(SqliteError(raw, "writing a key"));
    // Deleting first serves both cases: it is the removal itself, and it clears the way for the
    // insert, which the primary key on path and name would otherwise refuse.
    auto remove = Prepare(raw, "DELETE FROM registry_values WHERE path = ?1 AND name = ?2");
    if (!remove) return std::unexpected(remove.error());
    BindText(remove->get(), 1, key);
    BindText(remove->get(), 2, kEventMessageFileValue);
    if (sqlite3_step(remove->get()) != SQLITE_DONE) return Fail(SqliteError(raw, "removing a value"));
    if (message_files) {
      auto insert =
          Prepare(raw, "INSERT INTO registry_values(path, name, type, data) VALUES (?1, ?2, ?3, ?4)");
      if (!insert) return std::unexpected(insert.error());
      BindText(insert->get(), 1, key);
      BindText(insert->get(), 2, kEventMessageFileValue);
      // Stored as an expandable string, since message file paths may contain %NAME% references.
      // QueryStringValue returns them unexpanded.
      sqlite3_bind_int64(insert->get(), 3, kRegExpandSz);
      BindText(insert->get(), 4, *message_files);
      if (sqlite3_step(insert->get()) != SQLITE_DONE) return Fail(SqliteError(raw, "writing a value"));
    }
    return Ok();
  };
  // The result of the rollback is ignored so that the caller gets the error that caused it.
  if (auto written = write(); !written) {
    (void)exec("ROLLBACK");
    return written;
  }
  return exec("COMMIT");
}

// ---- the API -------------------------------------------------------------------------------

struct StandinEventLoggingApi::Impl {
  std::filesystem::path path;
  EnvironmentLookup environment;

  std::mutex store_mutex;  // the store and the registry connection, one caller at a time
  std::unique_ptr<EventStore> store;
  Database registry;

  // Guards the handle table, the handle counter and the injected failures. It is not held together
  // with store_mutex anywhere here, and that should stay so, since a fixed order between them
  // would otherwise be needed.
  mutable std::mutex handles_mutex;
  std::unordered_map<std::uintptr_t, HandleObject> handles;
  // Counts up and is not wound back, so a closed handle is not mistaken for a newer object. Logs,
  // modules and keys share the one sequence, and 0 is not given out.
  std::uintptr_t next_handle = 0x1000;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> injected;  // log → code, times

  // Change callbacks per log handle; the watcher calls them under this lock so that none runs
  // after CloseEventLog has returned.
  std::mutex notify_mutex;
  std::unordered_map<std::uintptr_t, std::function<void()>> listeners;
  // Started by the first NotifyChangeEventLog and shared by the listeners of all logs; guarded by
  // notify_mutex.
  std::unique_ptr<ChangeMarkerWatch> watcher;

  std::uintptr_t Add(HandleObject object) {
    std::lock_guard lock(handles_mutex);
    const std::uintptr_t handle = next_handle++;
    handles.emplace(handle, std::move(object));
    return handle;
  }
  // Returns null both for an unknown handle and for one of another kind. The shared pointer keeps
  // the object alive for a call in progress even if another thread closes the handle meanwhile.
  template <typename T>
  std::shared_ptr<T> Find(std::uintptr_t handle) {
    std::lock_guard lock(handles_mutex);
    auto found = handles.find(handle);
    if (found == handles.end()) return nullptr;
    auto* object = std::get_if<std::shared_ptr<T>>(&found->second);
    return object ? *object : nullptr;
  }
  // The kind is checked before erasing, so passing a module handle to CloseEventLog, for example,
  // leaves the module open.
  template <typename T>
  bool Remove(std::uintptr_t handle) {
    std::lock_guard lock(handles_mutex);
    auto found = handles.find(handle);
    if (found == handles.end() || !std::holds_alternative<std::shared_ptr<T>>(found->second)) return false;
    handles.erase(found);
    return true;
  }

  // Uses up one injected failure for the log, if there is one. Injected with a count of 2, two
  // reads fail and the third goes through.
  std::optional<std::uint32_t> TakeInjected(const std::string& log) {
    std::lock_guard lock(handles_mutex);
    auto found = injected.find(Lower(log));
    if (found == injected.end()) return std::nullopt;
    const std::uint32_t code = found->second.first;
    if (--found->second.second == 0) injected.erase(found);
    return code;
  }

  // Calls the listeners of all logs, whichever log changed. They run with notify_mutex held, so a
  // listener must not call NotifyChangeEventLog or CloseEventLog: the mutex is not recursive.
  // Reading the log from a listener takes only the other two.
  void NotifyAll() {
    std::lock_guard lock(notify_mutex);
    for (auto& [handle, listener] : listeners) listener();
  }

  // Fetches the channel list anew each time, so counts and oldest record are current. It takes
  // store_mutex itself; ReadEventLog already holds that lock and therefore goes through the list
  // on its own.
  Result<ChannelInfo> Channel(const LogObject& log) {
    std::lock_guard lock(store_mutex);
    auto channels = store->Channels();
    if (!channels) return std::unexpected(channels.error());
    for (ChannelInfo& info : *channels) {
      if (info.id == log.channel_id) return std::move(info);
    }
    return WinFail(kErrorInvalidHandle);
  }
};

StandinEventLoggingApi::StandinEventLoggingApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandinEventLoggingApi::~StandinEventLoggingApi() {
  // The watcher's callback holds a bare Impl pointer, so the watcher goes first, while the mutex
  // and listeners it uses still exist.
  impl_->watcher.reset();
}

// Opens the event store first, then the registry connection on the same path; a failure of either
// leaves no object behind. Without a lookup from the caller, environment variables come from the
// process, and passing one lets %NAME% expansion work on other values.
Result<std::shared_ptr<StandinEventLoggingApi>> StandinEventLoggingApi::Open(
    const std::filesystem::path& store_path, EnvironmentLookup environment) {
  auto impl = std::make_unique<Impl>();
  impl->path = store_path;
  impl->environment =
      environment ? std::move(environment) : [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto store = EventStore::Open(store_path);
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);
  auto registry = OpenRegistry(store_path);
  if (!registry) return std::unexpected(registry.error());
  impl->registry = std::move(*registry);
  return std::shared_ptr<StandinEventLoggingApi>(new StandinEventLoggingApi(std::move(impl)));
}

const std::filesystem::path& StandinEventLoggingApi::StorePath() const {
  return impl_->path;
}

std::size_t StandinEventLoggingApi::OpenHandleCount() const {
  std::lock_guard lock(impl_->handles_mutex);
  return impl_->handles.size();
}

// Makes the next `times` reads of the log fail with `code`, through handles already open as well.
// A second call for the same log replaces the first instead of adding to it.
void StandinEventLoggingApi::InjectReadFailure(std::string_view log_name, std::uint32_t code,
                                               std::uint32_t times) {
  // A stored count of 0 would wrap around when TakeInjected decrements it, and the failures would
  // go on almost without end.
  if (times == 0) return;
  std::lock_guard lock(impl_->handles_mutex);
  impl_->injected[Lower(log_name)] = {code, times};
}

// Only the local machine is served, so a server name is refused. A missing channel falls back to
// Application, and the handle fails to open only if that is missing too.
Result<EventLogHandle> StandinEventLoggingApi::OpenEventLog(std::string_view server,
                                                            std::string_view log_name) {
  if (!server.empty()) return WinFail(kErrorInvalidParameter);
  std::optional<ChannelInfo> channel;
  {
    std::lock_guard lock(impl_->store_mutex);
    auto found = impl_->store->FindChannel(log_name);
    if (!found) return std::unexpected(found.error());
    // The system opens Application for a log it does not know.
    if (!*found) found = impl_->store->FindChannel("Application");
    if (!found) return std::unexpected(found.error());
    if (!*found) return WinFail(kErrorFileNotFound);
    channel = std::move(**found);
  }
  auto log = std::make_shared<LogObject>();
  log->channel_id = channel->id;
  log->name = channel->name;
  return impl_->Add(std::move(log));
}

// Fills the buffer with as many whole records as fit and returns the bytes used. With three
// records of 200 bytes and a buffer of 500, forward sequential reads return 400, then 200, then
// the end-of-file error. Flags must name one of sequential or seek and one direction. The handle's
// position moves only on success, so a failed read can be repeated.
Result<std::uint32_t> StandinEventLoggingApi::ReadEventLog(EventLogHandle handle, std::uint32_t flags,
                                                           std::uint32_t record_offset,
                                                           std::span<std::byte> buffer) {
  auto log = impl_->Find<LogObject>(handle);
  if (!log) return WinFail(kErrorInvalidHandle);
  const bool sequential = flags & kEventLogSequentialRead;
  const bool seek = flags & kEventLogSeekRead;
  const bool forwards = flags & kEventLogForwardsRead;
  const bool backwards = flags & kEventLogBackwardsRead;
  if (sequential == seek || forwards == backwards ||
      (flags &
       ~(kEventLogSequentialRead | kEventLogSeekRead | kEventLogForwardsRead | kEventLogBackwardsRead))) {
    return WinFail(kErrorInvalidParameter);
  }
  // Checked after the flags, so a call with bad arguments does not use up an injected failure.
  if (auto code = impl_->TakeInjected(log->name)) return WinFail(*code);

  std::lock_guard lock(impl_->store_mutex);
  EventStore& store = *impl_->store;
  auto channels = store.Channels();
  if (!channels) return std::unexpected(channels.error());
  // Stays 0 when the channel is not in the list, which turns off the test for a cleared log below.
  std::uint64_t oldest = 0;
  for (const ChannelInfo& info : *channels) {
    if (info.id == log->channel_id) oldest = info.oldest_record;
  }
  // Records the handle was about to read have gone: the log was cleared under it.
  if (sequential && forwards && log->forwards && log->position && oldest != 0 &&
      oldest > *log->position + 1) {
    // With position 40 the next record is 41. An oldest record of 120 means a gap and fails, while
    // 41 or less does not. The position is left alone, so sequential forward reads on this handle
    // go on failing until a seek or a backwards read sets a new one.
    return WinFail(kErrorEventlogFileChanged);
  }

  std::uint64_t bound = 0;  // forwards: read after it; backwards: read before it
  if (seek) {
    // Seeking needs the exact record to exist; there is no move to the nearest one.
    auto exists = store.HasRecord(log->channel_id, record_offset);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return WinFail(kErrorInvalidParameter);
    // The bound itself is excluded, so it is set one off to include the wanted record: for 50 it
    // is 49 forwards and 51 backwards. The sum is made in 64 bits so that the largest record
    // number does not wrap to 0.
    bound = forwards ? std::uint64_t{record_offset} - 1 : std::uint64_t{record_offset} + 1;
  } else if (log->position && log->forwards == forwards) {
    bound = *log->position;
  } else {
    // First read, or a change of direction: start before the first possible record, or just above
    // the largest 32-bit record number.
    bound = forwards ? 0 : std::uint64_t{UINT32_MAX} + 1;
  }

  std::size_t used = 0;
  std::optional<std::uint64_t> last;
  while (true) {
    auto rows = forwards ? store.ReadForward(log->channel_id, bound, kReadChunk)
                         : store.ReadBackward(log->channel_id, bound, kReadChunk);
    if (!rows) return std::unexpected(rows.error());
    bool full = false;
    for (const StoredEvent& event : *rows) {
      auto record = RecordOf(event);
      // One record that cannot be converted fails the whole read, even if earlier ones are already
      // in the buffer. The position has not moved, so the next read begins with those again.
      if (!record)
        return std::unexpected(Error::Wrap(fmt::format("record {}", event.record_id), record.error()));
      if (record->size() > buffer.size() - used) {
        // When not even the first record fits, the error carries the size it needs, so the caller
        // can grow the buffer and repeat the call. Once something has been copied, a record that
        // does not fit is simply left for the next read.
        if (used == 0) {
          return std::unexpected(
              EventLoggingError(kErrorInsufficientBuffer)
                  .WithDetail(std::make_shared<BufferTooSmall>(static_cast<std::uint32_t>(record->size()))));
        }
        full = true;
        break;
      }
      std::memcpy(buffer.data() + used, record->data(), record->size());
      used += record->size();
      last = event.record_id;
      bound = event.record_id;
    }
    // If the log ends exactly on a chunk, after 64 or 128 rows say, one more fetch returns no rows
    // and ends the loop here.
    if (full || rows->size() < kReadChunk) break;
  }
  // Nothing was copied and no record was too large, so there is nothing left in this direction.
  // The position stays, and records added later can still be read forwards.
  if (!last) return WinFail(kErrorHandleEOF);
  log->position = last;
  log->forwards = forwards;
  return static_cast<std::uint32_t>(used);
}

Result<std::uint32_t> StandinEventLoggingApi::GetNumberOfEventLogRecords(EventLogHandle handle) {
  auto log = impl_->Find<LogObject>(handle);
  if (!log) return WinFail(kErrorInvalidHandle);
  auto channel = impl_->Channel(*log);
  if (!channel) return std::unexpected(channel.error());
  return static_cast<std::uint32_t>(channel->event_count);
}

Result<std::uint32_t> StandinEventLoggingApi::GetOldestEventLogRecord(EventLogHandle handle) {
  auto log = impl_->Find<LogObject>(handle);
  if (!log) return WinFail(kErrorInvalidHandle);
  auto channel = impl_->Channel(*log);
  if (!channel) return std::unexpected(channel.error());
  return static_cast<std::uint32_t>(channel->oldest_record);
}

// One listener per handle: a second call replaces the first. If the watcher cannot start, nothing
// is registered and the next call tries again.
Status StandinEventLoggingApi::NotifyChangeEventLog(EventLogHandle handle, std::function<void()> on_change) {
  if (!impl_->Find<LogObject>(handle)) return WinFail(kErrorInvalidHandle);
  std::lock_guard lock(impl_->notify_mutex);
  if (!impl_->watcher) {
    auto watcher = ChangeMarkerWatch::Start(EventStore::ChangeMarker(impl_->path),
                                           [impl = impl_.get()] { impl->NotifyAll(); });
    if (!watcher) return std::unexpected(watcher.error());
    impl_->watcher = std::move(*watcher);
  }
  impl_->listeners.insert_or_assign(handle, std::move(on_change));
  return Ok();
}

Status StandinEventLoggingApi::CloseEventLog(EventLogHandle handle) {
  // The handle goes first, so new calls with it fail at once. Taking notify_mutex afterwards waits
  // for a notification in progress before the listener is destroyed.
  if (!impl_->Remove<LogObject>(handle)) return WinFail(kErrorInvalidHandle);
  std::lock_guard lock(impl_->notify_mutex);
  impl_->listeners.erase(handle);
  return Ok();
}

// A file that cannot be opened counts as a missing module, and this is tested before the flags. A
// file that does not parse as a message table gives the bad-format code, without the parser's line
// number.
Result<ModuleHandle> StandinEventLoggingApi::LoadLibraryEx(std::string_view path, std::uint32_t flags) {
  if (path.empty()) return WinFail(kErrorModNotFound);
  std::ifstream in{std::filesystem::path(path), std::ios::binary};
  if (!in) return WinFail(kErrorModNotFound);
  // Without the data-file flag the system would run the module's code: a message table has none.
  if (!(flags & kLoadLibraryAsDatafile)) return WinFail(kErrorBadExeFormat);
  std::ostringstream text;
  text << in.rdbuf();
  auto table = ParseMessageTable(text.str());
  if (!table) return WinFail(kErrorBadExeFormat);
  auto module = std::make_shared<ModuleObject>();
  module->path = std::string(path);
  for (const auto& [id, message] : *table) module->messages.emplace(id, ToUtf16(message));
  return impl_->Add(std::move(module));
}

Status StandinEventLoggingApi::FreeLibrary(ModuleHandle module) {
  if (!impl_->Remove<ModuleObject>(module)) return WinFail(kErrorInvalidHandle);
  return Ok();
}

// Returns the length in UTF-16 units without the terminator, although the terminator is written
// too. The language is ignored, since a table holds one text per id. Nothing is written to the
// buffer unless the whole text fits.
Result<std::uint32_t> StandinEventLoggingApi::FormatMessage(std::uint32_t flags, ModuleHandle handle,
                                                            std::uint32_t message_id,
                                                            std::uint32_t /*language_id*/,
                                                            std::span<std::byte> buffer,
                                                            std::span<const std::uintptr_t> arguments) {
  if (!(flags & kFormatMessageFromHModule)) return WinFail(kErrorInvalidParameter);
  auto module = impl_->Find<ModuleObject>(handle);
  if (!module) return WinFail(kErrorInvalidHandle);
  auto message = module->messages.find(message_id);
  if (message == module->messages.end()) return WinFail(kErrorMrMidNotFound);
  const bool ignore_inserts = flags & kFormatMessageIgnoreInserts;
  // Without the array flag Windows treats the arguments as a va_list, a form not taken here. When
  // inserts are ignored no arguments are needed, so the flag does not matter.
  if (!ignore_inserts && !(flags & kFormatMessageArgumentArray)) return WinFail(kErrorInvalidParameter);
  auto argument = [&](std::size_t index) -> Result<std::u16string> {
    // Each argument is the address of a text, not the text. A null address prints as "(null)"; any
    // other must point to zero-terminated UTF-16, because the loop below stops only at a zero
    // unit.
    const std::uintptr_t address = arguments[index];
    if (address == 0) return std::u16string(u"(null)");
    // The caller hands zero-terminated UTF-16 texts, as the system expects.
    std::u16string text;
    const auto* at = reinterpret_cast<const unsigned char*>(address);
    for (;; at += 2) {
      char16_t unit;
      // Copied bytewise because the address need not be aligned for char16_t.
      std::memcpy(&unit, at, sizeof unit);
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  };
  auto expanded = ExpandMessage(message->second, argument, arguments.size(), ignore_inserts);
  if (!expanded) return std::unexpected(expanded.error());
  // Counts whole units, so an odd last byte goes unused. A text of 5 units needs 6 with its
  // terminator, that is 12 bytes.
  const std::size_t capacity = buffer.size() / 2;
  if (expanded->size() + 1 > capacity) return WinFail(kErrorInsufficientBuffer);
  // Runs one step past the text to write the terminating zero unit.
  for (std::size_t i = 0; i <= expanded->size(); ++i) {
    const char16_t unit = i < expanded->size() ? (*expanded)[i] : u'\0';
    buffer[2 * i] = static_cast<std::byte>(unit & 0xFF);
    buffer[2 * i + 1] = static_cast<std::byte>(unit >> 8);
  }
  return static_cast<std::uint32_t>(expanded->size());
}

// A parent of a registered source can be opened too, as KeyExists accepts it, but it has no values
// of its own unless some were written there.
Result<RegistryKeyHandle> StandinEventLoggingApi::OpenLocalMachineKey(std::string_view subkey) {
  {
    std::lock_guard lock(impl_->store_mutex);
    auto exists = KeyExists(impl_->registry.get(), subkey);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return WinFail(kErrorFileNotFound);
  }
  return impl_->Add(std::make_shared<KeyObject>(KeyObject{std::string(subkey)}));
}

Result<std::string> StandinEventLoggingApi::QueryStringValue(RegistryKeyHandle handle,
                                                             std::string_view name) {
  auto key = impl_->Find<KeyObject>(handle);
  if (!key) return WinFail(kErrorInvalidHandle);
  std::lock_guard lock(impl_->store_mutex);
  sqlite3* db = impl_->registry.get();
  auto statement = Prepare(db, "SELECT type, data FROM registry_values WHERE path = ?1 AND name = ?2");
  if (!statement) return std::unexpected(statement.error());
  BindText(statement->get(), 1, key->path);
  BindText(statement->get(), 2, name);
  int rc = sqlite3_step(statement->get());
  // No row means the value does not exist under this key, which is reported with the same code as
  // a missing key.
  if (rc == SQLITE_DONE) return WinFail(kErrorFileNotFound);
  if (rc != SQLITE_ROW) return Fail(SqliteError(db, "reading a value"));
  const auto type = static_cast<std::uint32_t>(sqlite3_column_int64(statement->get(), 0));
  if (type != kRegSz && type != kRegExpandSz) return WinFail(kErrorUnsupportedType);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 1));
  // The column's text belongs to the statement and goes away with it, so it is copied before
  // returning.
  return std::string(data != nullptr ? data : "");
}

Status StandinEventLoggingApi::CloseKey(RegistryKeyHandle key) {
  if (!impl_->Remove<KeyObject>(key)) return WinFail(kErrorInvalidHandle);
  return Ok();
}

// Replaces %NAME% by the variable's value and leaves unknown names, "%%" and an unpaired % as they
// stand. Inserted values are not expanded again. The length limit is applied to the finished
// result.
Result<std::string> StandinEventLoggingApi::ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value = name.empty() ? std::nullopt : impl_->environment(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // The closing % may open the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  if (out.size() > kMaxExpandedLength) return WinFail(kErrorMoreData);
  return out;
}

// Opens the store at the default path once and shares that object for the rest of the program. A
// failure is not remembered, so a later call tries again. The mutex keeps two threads from opening
// it twice.
Result<std::shared_ptr<EventLoggingApi>> LoadStandinEventLoggingApi() {
  static std::mutex mutex;
  static std::shared_ptr<EventLoggingApi> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = StandinEventLoggingApi::Open(EventStore::DefaultPath());
    if (!api) return std::unexpected(Error::Wrap("loading the event logging API", api.error()));
    loaded = std::move(*api);
  }
  return loaded;
}

}  // namespace quillon::platform::standin

namespace quillon::platform {

Result<std::shared_ptr<EventLoggingApi>> LoadEventLoggingApi() {
  return standin::LoadStandinEventLoggingApi();
}

// This is more than a query: it really loads the API, which opens the store, and a successful load
// stays in place for later callers.
bool EventLoggingApiAvailable() {
  return LoadEventLoggingApi().has_value();
}

}  // namespace quillon::platform
