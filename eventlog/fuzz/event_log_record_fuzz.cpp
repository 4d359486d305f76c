// Fuzz target: EVENTLOGRECORD decoding and insertion strings. The first byte chooses the input's form:
//   even: the rest is a read buffer as the system returns it; decoding must not read outside it, and
//         the insertion-string table handed to message formatting points at one zero-terminated text
//         for each string and at "(null)" for every other entry;
//   odd:  the rest describes records that are encoded in the system's layout and decoded again; each
//         decoded event carries the fields and strings it was encoded with.
#include <cstdint>
#include <vector>

#include "eventlog/diagnostics.h"
#include "eventlog/event_logging.h"
#include "platform/standin/eventlogging_standin.h"
#include "support/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using eventlog::StringInserts;

// A formatter that checks the table it is handed.
Result<std::string> CheckInsertTable(const std::string&, std::uint32_t, StringInserts& inserts) {
  const auto table = inserts.address();
  QUILLON_FUZZ_CHECK(table.size() == eventlog::kMaxInsertStrings, "table size");
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (k >= inserts.inserts.size()) {
      QUILLON_FUZZ_CHECK(table[k] == eventlog::NullInsertAddress(), "an unused entry is not \"(null)\"");
      continue;
    }
    // The text must end in a zero unit; reading it finds its end (or the sanitizer finds the overrun).
    // Texts lie where the record puts them, not necessarily at an even address: read them by bytes.
    const auto* at = reinterpret_cast<const unsigned char*>(table[k]);
    QUILLON_FUZZ_CHECK(at != nullptr, "an insertion string without its text");
    std::size_t length = 0;
    while (at[2 * length] != 0 || at[2 * length + 1] != 0) ++length;
    QUILLON_FUZZ_CHECK(length * 3 >= inserts.inserts[k].size(), inserts.inserts[k]);
  }
  return std::string("message");
}

// Printable ASCII text of up to `limit` bytes: it survives the UTF-16 round trip unchanged.
std::string AsciiText(fuzz::ByteReader& in, std::size_t limit) {
  std::string text(in.Bytes(in.Take<std::uint8_t>() % (limit + 1)));
  for (char& c : text) c = static_cast<char>(0x20 + static_cast<std::uint8_t>(c) % 95);
  return text;
}

void DecodeRawBuffer(std::string_view bytes) {
  // A copy of exactly the input's size, so that the sanitizer sees any read past its end.
  const std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  StringInserts inserts;
  (void)eventlog::renderEvents(buffer, inserts, CheckInsertTable, eventlog::Diagnostics::Process());
}

void EncodeAndDecode(fuzz::ByteReader in) {
  std::vector<platform::standin::EventLogRecordFields> records(1 + in.Take<std::uint8_t>() % 4);
  std::vector<std::uint8_t> buffer;
  for (auto& fields : records) {
    fields.record_number = in.Take<std::uint32_t>();
    fields.time_generated = in.Take<std::uint32_t>();
    fields.time_written = fields.time_generated;
    fields.event_id = in.Take<std::uint32_t>();
    fields.event_type = in.Take<std::uint16_t>();
    fields.event_category = in.Take<std::uint16_t>();
    fields.source_name = AsciiText(in, 24);
    fields.computer_name = AsciiText(in, 24);
    const std::string_view sid = in.Bytes(in.Take<std::uint8_t>() % 40);
    fields.user_sid.assign(sid.begin(), sid.end());
    const std::size_t strings = in.Take<std::uint8_t>() % 12;
    for (std::size_t i = 0; i < strings; ++i) fields.strings.push_back(AsciiText(in, 32));
    const std::string_view data = in.Bytes(in.Take<std::uint8_t>() % 32);
    fields.data.assign(data.begin(), data.end());
    for (std::byte b : platform::standin::EncodeEventLogRecord(fields))
      buffer.push_back(static_cast<std::uint8_t>(b));
  }

  StringInserts inserts;
  auto events = eventlog::renderEvents(buffer, inserts, CheckInsertTable, eventlog::Diagnostics::Process());
  QUILLON_FUZZ_CHECK(events.has_value(), events.error().Text());
  QUILLON_FUZZ_CHECK(events->size() == records.size(), "a record lost or added");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& fields = records[i];
    const eventlog::Event& event = (*events)[i];
    const std::string where = "record " + std::to_string(i);
    QUILLON_FUZZ_CHECK(event.RenderErr.empty(), event.RenderErr);
    QUILLON_FUZZ_CHECK(event.RecordID == fields.record_number, where);
    QUILLON_FUZZ_CHECK(event.EventIdentifier.ID == (fields.event_id & 0xFFFF), where);
    QUILLON_FUZZ_CHECK(event.TaskRaw == fields.event_category, where);
    QUILLON_FUZZ_CHECK(
        event.TimeCreated.SystemTime == SystemTime(std::chrono::seconds(fields.time_generated)), where);
    QUILLON_FUZZ_CHECK(event.Provider.Name == fields.source_name, event.Provider.Name);
    QUILLON_FUZZ_CHECK(event.Computer == fields.computer_name, event.Computer);
    QUILLON_FUZZ_CHECK(event.Message == "message", where);
    QUILLON_FUZZ_CHECK(event.EventData.Pairs.size() == fields.strings.size(), where);
    for (std::size_t k = 0; k < fields.strings.size(); ++k) {
      QUILLON_FUZZ_CHECK(event.EventData.Pairs[k].Value == fields.strings[k], fields.strings[k]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in(fuzz::Text(data, size));
  if (in.Take<std::uint8_t>() % 2 == 0) {
    DecodeRawBuffer(in.Rest());
  } else {
    EncodeAndDecode(in);
  }
  return 0;
}
