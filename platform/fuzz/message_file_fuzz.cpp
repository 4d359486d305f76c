// Fuzz target: message files and message formatting with insertion strings. The input is a message
// file's text, then after a NUL byte the insertion strings of a record, separated by NUL bytes. A
// table that reads is written as a text that reads to the same table (carriage returns as %r); each of its messages is then
// formatted, through the record's insertion-string table, as the classic event-log reader does.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "eventlog/event.h"
#include "eventlog/event_logging.h"
#include "platform/standin/eventlogging_standin.h"
#include "support/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
namespace standin = platform::standin;

standin::StandinEventLoggingApi& Api() {
  static const std::shared_ptr<standin::StandinEventLoggingApi> api = [] {
    auto opened =
        standin::StandinEventLoggingApi::Open(fuzz::ScratchDirectory("message-file-fuzz") / "events.db",
                                              [](std::string_view) { return std::nullopt; });
    if (!opened) fuzz::Broken("open the event store", opened.error().Text());
    return *opened;
  }();
  return *api;
}

// A message that no insert, escape or line break changes: printable ASCII without '%'.
bool IsPlainText(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '%') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::Split(fuzz::Text(data, size), '\0', 2);
  auto table = standin::ParseMessageTable(parts[0]);
  if (!table) return 0;
  const std::string written = standin::MessageTableText(*table);
  auto reread = standin::ParseMessageTable(written);
  QUILLON_FUZZ_CHECK(reread.has_value(), reread.error().Text() + "\n" + written);
  // A carriage return inside a text comes back as %r, the escape that formats as one.
  standin::MessageTable expected = *table;
  for (auto& [id, message] : expected) {
    for (std::size_t at = message.find('\r'); at != std::string::npos; at = message.find('\r', at))
      message.replace(at, 1, "%r");
  }
  QUILLON_FUZZ_CHECK(*reread == expected, written);

  // The insertion strings travel in a record, as they do from the event log.
  standin::EventLogRecordFields fields;
  fields.source_name = "fuzz";
  if (parts.size() > 1) {
    for (std::string_view text : fuzz::Split(parts[1], '\0', eventlog::kMaxInsertStrings))
      fields.strings.emplace_back(text);
  }
  const std::vector<std::byte> record = standin::EncodeEventLogRecord(fields);
  const std::span<const std::uint8_t> record_bytes(reinterpret_cast<const std::uint8_t*>(record.data()),
                                                   record.size());
  eventlog::eventLogRecord header;
  header.length = static_cast<std::uint32_t>(record.size());
  std::memcpy(&header.stringOffset, record.data() + 36, sizeof header.stringOffset);
  eventlog::StringInserts inserts;
  auto parsed = eventlog::parseInsertStrings(header, static_cast<std::uint32_t>(fields.strings.size()),
                                             record_bytes, inserts);
  QUILLON_FUZZ_CHECK(parsed.has_value(), parsed.error().Text());

  const std::filesystem::path file = fuzz::ScratchDirectory("message-file-fuzz") / "messages.qmt";
  auto stored = standin::WriteMessageFile(file, *table);
  QUILLON_FUZZ_CHECK(stored.has_value(), stored.error().Text());
  auto module = Api().LoadLibraryEx(file.string(), platform::kLoadLibraryAsDatafile);
  QUILLON_FUZZ_CHECK(module.has_value(), module.error().Text());
  eventlog::MessageFiles files;
  files.Handles.push_back(eventlog::FileHandle{.File = file.string(), .Handle = *module});
  std::vector<std::byte> format_buffer(64 * 1024);
  int formatted = 0;
  for (const auto& [id, message] : *table) {
    if (++formatted > 16) break;
    auto text = eventlog::formatMessage(Api(), files, id, inserts, format_buffer);
    if (IsPlainText(message) && message.size() < format_buffer.size() / 2 - 1) {
      QUILLON_FUZZ_CHECK(text.has_value(), text.error().Text());
      QUILLON_FUZZ_CHECK(*text == message, *text + " from " + message);
    }
  }
  (void)Api().FreeLibrary(*module);
  return 0;
}
