// Decoding a full read buffer of EVENTLOGRECORDs into events, as the legacy reader does after each
// read: without message formatting, and with each message formatted from the source's message file
// (the stand-in's message files, through the reader's message-files cache).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/event_logging.h"
#include "platform/standin/event_store.h"
#include "platform/standin/eventlogging_standin.h"

namespace {

using quillon::eventlog::StringInserts;
using quillon::platform::standin::EventLogRecordFields;

// Service start and stop records: a typical classic source with a SID and three strings.
std::vector<std::uint8_t> ReadBuffer(std::size_t& records) {
  std::vector<std::uint8_t> buffer;
  records = 0;
  // Record numbers start at 1 and the loop has no bound of its own: it ends when the next record
  // would no longer fit.
  for (std::uint32_t number = 1;; ++number) {
    // The source name and event id must stay equal to those registered in
    // BM_DecodeReadBufferWithMessages, or no message is found for these records. Odd records say
    // "running" and even ones "stopped", words of equal length.
    EventLogRecordFields fields{
        .record_number = number,
        .time_generated = 1700000000 + number,
        .time_written = 1700000000 + number,
        .event_id = 0x40001B7C,
        .event_type = quillon::platform::kEventLogInformationType,
        .event_category = 0,
        .source_name = "Service Control Manager",
        .computer_name = "WS01.corp.example.org",
        .user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
        .strings = {"Windows Update", number % 2 ? "running" : "stopped", "770075006100750073007600"},
        .data = {}};
    auto record = quillon::platform::standin::EncodeEventLogRecord(fields);
    // The size is tested before the append, so the buffer ends on a whole record and never exceeds
    // the limit. The record that did not fit is neither stored nor counted.
    if (buffer.size() + record.size() > quillon::eventlog::EventLoggingConfig::kMaxReadBufferSize) break;
    for (std::byte b : record) buffer.push_back(static_cast<std::uint8_t>(b));
    ++records;
  }
  return buffer;
}

void BM_DecodeReadBuffer(benchmark::State& state) {
  std::size_t records = 0;
  // Built once, outside the timed loop, so encoding the records does not count as decoding time.
  const std::vector<std::uint8_t> buffer = ReadBuffer(records);
  StringInserts inserts;
  for (auto _ : state) {
    auto events =
        quillon::eventlog::renderEvents(buffer, inserts, {}, quillon::eventlog::Diagnostics::Process());
    // SkipWithError does not leave the function, so the rest of this pass still runs and must not
    // read the events.
    if (!events || events->size() != records) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(events);
  }
  // Items are records, not buffers: 10 passes over a buffer of 500 records count as 5000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
  state.counters["records_per_buffer"] = static_cast<double>(records);
}
BENCHMARK(BM_DecodeReadBuffer)->Unit(benchmark::kMillisecond);

void BM_DecodeReadBufferWithMessages(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-legacy-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder path may be taken from the string only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no scratch directory");
  const std::filesystem::path folder = pattern;
  const std::filesystem::path db = folder / "events.db";
  const std::filesystem::path messages = folder / "scm.qmt";
  {
    // The inner block destroys the reader and then the API before the folder holding their files
    // is removed.
    auto api = quillon::platform::standin::StandinEventLoggingApi::Open(db);
    // Record 1 has the strings "Windows Update" and "running", which gives "The Windows Update
    // service entered the running state."
    if (!api ||
        !quillon::platform::standin::WriteMessageFile(
            messages, {{0x40001B7C, "The %1 service entered the %2 state."}}) ||
        !quillon::platform::standin::RegisterEventSource(db, "System", "Service Control Manager",
                                                         messages.string())) {
      return state.SkipWithError("cannot set up the message file");
    }
    // One reader serves all passes, so message files it has cached stay cached from one pass to
    // the next.
    auto reader = quillon::eventlog::newEventLogging(quillon::eventlog::ConfigTree{{"name", "System"}},
                                                     quillon::eventlog::EventLoggingEnv{.api = *api});
    if (!reader) return state.SkipWithError("cannot make a reader");
    std::size_t records = 0;
    const std::vector<std::uint8_t> buffer = ReadBuffer(records);
    StringInserts inserts;
    quillon::eventlog::RecordMessageFormatter formatter = [&](const std::string& source,
                                                              std::uint32_t eventID, StringInserts& given) {
      return (*reader)->FormatRecordMessage(source, eventID, given);
    };
    for (auto _ : state) {
      auto events = quillon::eventlog::renderEvents(buffer, inserts, formatter,
                                                    quillon::eventlog::Diagnostics::Process());
      // The size comparison comes before back(), which needs at least one record in the buffer.
      // Only the last message is checked, which keeps the check cheap inside the timed loop.
      if (!events || events->size() != records || events->back().Message.empty())
        state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  }
  std::error_code ignored;
  // With an error_code, a failed removal does not throw.
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_DecodeReadBufferWithMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
