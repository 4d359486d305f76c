// The processing path of one event.
//
// BM_ProcessDecodedRecord: from a decoded Record through filtersPass (source, facility and description
// filters), genericRecord and the hand-over on the event queue, to the compact JSON body the delivery
// side sends. Records carry their message, so no completion runs.
//
// BM_StandinBytesToJSON against BM_BareXMLParseOfTheSameEvents: the whole in-process path from the
// UTF-16 XML the event-log stand-in renders to the JSON body, next to a bare XML parse of the same events.
// The events are the shared fixture of real events (QUILLON_SHARED_FIXTURES names its folder; the
// folder beside the repository otherwise), or one built-in logon event when the fixture is absent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "eventlog/bytes.h"
#include "eventlog/event_xml.h"
#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
#include "processor/event_message.h"
#include "processor/listen.h"

namespace {

using namespace quillon;

// Used only when FixtureEvents finds no event at all. The two raw literals are joined by the
// compiler: the first ends inside EventData, the second closes it, so neither is well-formed XML
// alone.
const std::string kLogonEvent =
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><Provider Name="Microsoft-Windows-Security-Auditing" Guid="{54849625-5478-4994-A5BA-3E3B0328C30D}"/><EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime="2021-06-04T08:41:47.9821281Z"/><EventRecordID>1238467</EventRecordID><Execution ProcessID="636" ThreadID="5504"/><Channel>Security</Channel><Computer>DC01.corp.example.org</Computer><Security/></System><EventData>)"
    R"(<Data Name="SubjectUserSid">S-1-5-18</Data><Data Name="SubjectUserName">DC01$</Data><Data Name="TargetUserName">alice</Data><Data Name="LogonType">3</Data><Data Name="IpAddress">10.23.42.17</Data></EventData></Event>)";

// BM_ProcessDecodedRecord expects all of SampleRecords to pass these filters. A pattern changed
// here so that it drops one turns that run into an error once the record's turn comes.
processor::LogSubscription ThreeFilterSubscription() {
  processor::LogSubscription subscription;
  subscription.rule.originID = "rule-1";
  // Sets exactly one of the two matches and leaves the other at its default; `positive` picks
  // which.
  const auto filter = [](std::string field, std::string pattern, bool positive) {
    config::Filter made;
    made.field = std::move(field);
    (positive ? made.positiveMatch : made.negativeMatch) = *config::Regexp::Compile(std::move(pattern));
    return made;
  };
  subscription.rule.filters = {
      filter("source", "Microsoft|Windows|Service|Power|Sysmon|Defender|BITS|Terminal|[A-Za-z]", true),
      filter("facility", "^Debug$", false),
      filter("description", "(?i)password reset for administrator", false)};
  return subscription;
}

// Decoded records as a reader delivers them: message and level filled.
std::vector<eventlog::Record> SampleRecords() {
  std::vector<eventlog::Record> records;
  const char* const levels[] = {"Information", "Warning", "Error", "Verbose"};
  // The fields cycle with periods 2, 3, 4 and 7, so no two of the 64 records share the same
  // combination. For i = 9: the auditing provider, channel System, level Warning, ID 4626.
  for (int i = 0; i < 64; ++i) {
    eventlog::Record record;
    record.Provider.Name = i % 2 ? "Microsoft-Windows-Security-Auditing" : "Service Control Manager";
    record.Channel = i % 3 ? "Security" : "System";
    record.Computer = "DC01.corp.example.org";
    record.EventIdentifier.ID = 4624 + static_cast<std::uint32_t>(i % 7);
    record.RecordID = 1000 + static_cast<std::uint64_t>(i);
    record.Level = levels[i % 4];
    record.TimeCreated.SystemTime = SystemTime(std::chrono::nanoseconds(1'769'596'315'123'456'700LL + i));
    // The CR, LF and tab characters must be escaped in JSON, so the serialiser does escaping work
    // on each record, not just a plain copy.
    record.Message =
        "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n\tAccount "
        "Name:\t\tDC01$\r\n\tAccount Domain:\t\tCORP\r\n\tLogon ID:\t\t0x3E7\r\n\r\nLogon "
        "Information:\r\n\tLogon "
        "Type:\t\t3\r\n\tRestricted Admin Mode:\t-\r\n\tVirtual Account:\t\tNo\r\n\tElevated Token:\t\tYes "
        "<x> & y";
    records.push_back(std::move(record));
  }
  return records;
}

void BM_ProcessDecodedRecord(benchmark::State& state) {
  const std::vector<eventlog::Record> records = SampleRecords();
  const processor::LogSubscription subscription = ThreeFilterSubscription();
  // Each iteration takes out the message it put in, on the same thread, so the queue is empty
  // again before the next send.
  processor::EventQueue queue(processor::kEventQueueCapacity);
  std::string body;
  std::size_t next = 0;
  std::int64_t kept = 0;
  for (auto _ : state) {
    // Walks the records in a ring: iteration 64 is back at record 0. The record is only read, so
    // each round sees the same input.
    const eventlog::Record& record = records[next++ % records.size()];
    if (!processor::filtersPass(subscription, record, true)) continue;
    processor::EventLogMessage message = processor::genericRecord(record);
    message.OriginID = subscription.rule.originID;
    queue.TrySend(std::move(message));
    auto taken = queue.TryReceive();
    // The string is reused across iterations, so after the first rounds its storage is normally
    // large enough and growth drops out of the timing.
    body.clear();
    processor::AppendEventLogMessageJSON(body, *taken);
    benchmark::DoNotOptimize(body.data());
    ++kept;
  }
  // A filtered record skips the queue and the JSON, which would make the average look faster than
  // the full path. One such iteration leaves `kept` short and marks the run as failed.
  if (kept != state.iterations()) state.SkipWithError("a sample record was filtered out");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessDecodedRecord);

std::vector<std::string> FixtureEvents() {
  std::filesystem::path folder;
  // A variable that is set but empty counts as unset.
  if (const char* named = std::getenv("QUILLON_SHARED_FIXTURES"); named != nullptr && *named != '\0') {
    folder = named;
  } else {
    // Three steps up from this source file: /src/repo/bench/processing_bench.cpp gives
    // /src/shared/fixtures.
    folder =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared" / "fixtures";
  }
  std::vector<std::string> events;
  std::ifstream in(folder / "windows-events-sample.jsonl");
  // When the file cannot be opened, the first getline fails and the loop body never runs, which
  // leads to the built-in event below.
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a malformed line yields a discarded value, which is not an
    // object, so the line is skipped.
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.contains("xml") && object["xml"].is_string())
      events.push_back(object["xml"]);
  }
  if (events.empty()) events.push_back(kLogonEvent);
  return events;
}

// The events as the stand-in renders them (UTF-16LE XML), and as UTF-8 for the bare parse.
struct RenderedEvents {
  // Entry i here and entry i in utf8 are the same event; Rendered appends to both together.
  std::vector<std::vector<std::uint8_t>> utf16;
  std::vector<std::string> utf8;
  // Empty means there is at least one event, which the benchmarks need before they take an index
  // modulo the size.
  std::string error;
};

// Built once per process, by whichever benchmark calls first, and before its timed loop starts.
// Later calls return the same object.
const RenderedEvents& Rendered() {
  static const RenderedEvents rendered = [] {
    RenderedEvents out;
    std::error_code ignored;
    // The process ID keeps the databases of simultaneous runs apart.
    const auto folder =
        std::filesystem::temp_directory_path() / ("quillon-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, ignored);
    auto api = platform::standin::StandinWevtApi::Open(folder / "events.db");
    if (!api) {
      out.error = api.error().Text();
      return out;
    }
    for (const std::string& xml : FixtureEvents()) {
      auto document = platform::standin::EventDocument::Parse(xml);
      if (!document) continue;
      // A batch of one, so a failed Append sends just this event to the second attempt.
      std::vector<platform::standin::EventDocument> one;
      one.push_back(std::move(*document));
      // An event that names no channel goes to Application.
      if (!(*api)->Store().Append(one, {"", true})) (void)(*api)->Store().Append(one, {"Application", true});
    }
    auto channels = (*api)->Store().Channels();
    std::vector<std::byte> buffer(1 << 20);
    // A failed listing becomes an empty vector, so nothing is rendered and the check at the end
    // reports it.
    for (const auto& channel : channels ? *channels : std::vector<platform::standin::ChannelInfo>{}) {
      if (channel.event_count == 0) continue;
      auto result_set = (*api)->Query(channel.name, "*", platform::kEvtQueryChannelPath);
      if (!result_set) continue;
      platform::EvtHandle handles[64];
      for (;;) {
        auto count = (*api)->Next(*result_set, handles, 0, 0);
        if (!count) break;
        for (std::uint32_t i = 0; i < *count; ++i) {
          if (auto size =
                  (*api)->Render(platform::kNoEvtHandle, handles[i], platform::kEvtRenderEventXml, buffer)) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
            // Copies the bytes, because the next Render overwrites the buffer. The last two bytes,
            // one UTF-16 unit for the terminating null, are left out: 2002 used bytes give 2000.
            out.utf16.emplace_back(bytes, bytes + size->buffer_used - 2);
            eventlog::ByteBuffer utf8;
            (void)eventlog::UTF16ToUTF8Bytes(out.utf16.back(), utf8);
            out.utf8.emplace_back(utf8.View());
          }
          (void)(*api)->Close(handles[i]);
        }
      }
      (void)(*api)->Close(*result_set);
    }
    api->reset();
    std::filesystem::remove_all(folder, ignored);
    if (out.utf16.empty() && out.error.empty()) out.error = "the stand-in rendered no events";
    return out;
  }();
  return rendered;
}

// An event the filters drop ends its iteration after decoding and still counts as an item, so the
// rate covers all events.
void BM_StandinBytesToJSON(benchmark::State& state) {
  const RenderedEvents& events = Rendered();
  if (!events.error.empty()) return state.SkipWithError(events.error.c_str());
  const processor::LogSubscription subscription = ThreeFilterSubscription();
  processor::EventQueue queue(processor::kEventQueueCapacity);
  eventlog::ByteBuffer utf8(1 << 16);
  std::string body;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& bytes = events.utf16[next++ % events.utf16.size()];
    // The buffer is shared by all iterations and must be emptied before the next event is
    // converted into it.
    utf8.Reset();
    if (!eventlog::UTF16ToUTF8Bytes(bytes, utf8)) return state.SkipWithError("conversion failed");
    auto event = eventlog::UnmarshalEventXML(utf8.View());
    if (!event) return state.SkipWithError(event.error().Text().c_str());
    eventlog::Record record;
    // Moves the parsed event into the Event base of the record; the fields that Record adds keep
    // their defaults, apart from API set next.
    static_cast<eventlog::Event&>(record) = *std::move(event);
    record.API = "wineventlog";
    if (!processor::filtersPass(subscription, record, true)) continue;
    processor::EventLogMessage message = processor::genericRecord(record);
    message.OriginID = subscription.rule.originID;
    queue.TrySend(std::move(message));
    auto taken = queue.TryReceive();
    body.clear();
    processor::AppendEventLogMessageJSON(body, *taken);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(events.utf16.size());
}
BENCHMARK(BM_StandinBytesToJSON);

// Visits the events in the same order as BM_StandinBytesToJSON, and both count one item per
// iteration, so their rates compare directly.
void BM_BareXMLParseOfTheSameEvents(benchmark::State& state) {
  const RenderedEvents& events = Rendered();
  if (!events.error.empty()) return state.SkipWithError(events.error.c_str());
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& xml = events.utf8[next++ % events.utf8.size()];
    // Created anew each time, so building and freeing the tree is part of the measured time.
    // load_buffer works on its own copy and leaves the shared text unchanged.
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size())) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(events.utf8.size());
}
BENCHMARK(BM_BareXMLParseOfTheSameEvents);

}  // namespace
