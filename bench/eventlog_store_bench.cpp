// Throughput of the event-log stand-in: reading a large channel through the API the reader uses
// (batches of 100 handles, each rendered to XML), and writing events the way `quillon-evt import`
// does (split an export into its events as it is read, parse them on threads of their own, append in
// batches), from compact exports and from indented ones, and each half of an import on its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <span>
#include <spanstream>
#include <sstream>

#include "bench/sample_events.h"
#include "platform/standin/event_importer.h"
#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
#include "platform/win_errors.h"
#include "support/xml_parser_pages.h"

namespace quillon::platform::standin {
namespace {

// As quillon-evt does: the parser's pages kept per thread, set before any document exists.
const bool kParserPagesKept = (KeepXmlParserPages(), true);

constexpr std::size_t kStoredEvents = 100'000;
constexpr std::size_t kImportBatch = 250;  // as the tool writes them

std::filesystem::path ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A realistic event: a security logon with a dozen named data items.
std::string SampleXml(std::size_t n) {
  return EventDocument::Build(bench::LogonEventFields(n, 4624 + static_cast<std::uint32_t>(n % 3))).Xml();
}

// The same event as other exporters write it: indented, attributes in double quotes.
std::string IndentedXml(std::size_t n) {
  pugi::xml_document document;
  const std::string compact = SampleXml(n);
  if (!document.load_buffer(compact.data(), compact.size())) std::abort();
  std::ostringstream out;
  document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

enum class ExportForm { kCompact, kIndented };

// An export as `wevtutil qe /f:xml` writes it: the events one after another.
std::string ExportOf(std::size_t count, ExportForm form = ExportForm::kCompact) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += form == ExportForm::kCompact ? SampleXml(i) : IndentedXml(i);
    text += "\r\n";
  }
  return text;
}

// Splits an export into its events as `quillon-evt import` reads it, and hands each one parsed (on
// this thread, as for the store) to `use`.
template <typename Use>
void ForEachExportedEvent(const std::string& exported, Use&& use) {
  std::ispanstream in(std::span<const char>(exported.data(), exported.size()));
  EventXmlSplitter splitter(in);
  std::string copy;  // the importer parses its own copy of each text, where it lies
  while (true) {
    auto text = splitter.Next();
    if (!text) std::abort();
    if (!*text) break;
    copy.assign(**text);
    auto event = EventDocument::ParseForStore(copy);
    if (!event) std::abort();
    use(*std::move(event));
  }
}

// As `quillon-evt import` does: the export split as it is read, the events parsed on threads of their
// own and written in batches.
std::size_t Import(EventStore& store, const std::string& exported) {
  EventImporter importer(store, {}, kImportBatch, EventImporter::DefaultParsers());
  std::ispanstream in(std::span<const char>(exported.data(), exported.size()));
  EventXmlSplitter splitter(in);
  for (std::size_t number = 1;; ++number) {
    auto text = splitter.Next();
    if (!text) std::abort();
    if (!*text) break;
    if (!importer.Add(**text, {0, number})) std::abort();
  }
  auto imported = importer.Finish();
  if (!imported) std::abort();
  return *imported;
}

void BM_ReadThroughApi(benchmark::State& state) {
  auto directory = ScratchDirectory();
  auto db = directory / "eventlog.db";
  {
    auto store = EventStore::Open(db);
    if (Import(**store, ExportOf(kStoredEvents)) != kStoredEvents) std::abort();
  }
  auto api = StandinWevtApi::Open(db);
  auto signal = EventObject::Create();
  std::vector<std::byte> render_buffer(16384);
  std::vector<EvtHandle> handles(100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto bookmark = (*api)->CreateBookmark("");
    auto subscription = (*api)->Subscribe(
        *signal, "", "<QueryList><Query Id=\"0\"><Select Path=\"Application\">*</Select></Query></QueryList>",
        *bookmark, kEvtSubscribeStartAfterBookmark);
    std::size_t read = 0;
    while (true) {
      auto count = (*api)->Next(*subscription, handles, 0, 0);
      if (!count) break;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto used = (*api)->Render(kNoEvtHandle, handles[i], kEvtRenderEventXml, render_buffer);
        if (!used) std::abort();
        bytes += used->buffer_used;
        (void)(*api)->Close(handles[i]);
      }
      read += *count;
    }
    if (read != kStoredEvents) state.SkipWithError("not every event was read");
    (void)(*api)->Close(*subscription);
    (void)(*api)->Close(*bookmark);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStoredEvents));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  api->reset();
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_ReadThroughApi)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ImportWrite(benchmark::State& state, ExportForm form) {
  auto directory = ScratchDirectory();
  auto store = EventStore::Open(directory / "eventlog.db");
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string exported = ExportOf(count, form);
  for (auto _ : state) {
    if (Import(**store, exported) != count) state.SkipWithError("not every event was imported");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  store->reset();
  std::filesystem::remove_all(directory);
}

void BM_ImportWrite(benchmark::State& state) {
  ImportWrite(state, ExportForm::kCompact);
}
BENCHMARK(BM_ImportWrite)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exports from other tools: the same events, indented and with double quotes.
void BM_ImportWriteIndented(benchmark::State& state) {
  ImportWrite(state, ExportForm::kIndented);
}
BENCHMARK(BM_ImportWriteIndented)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading half of an import alone: splitting the export and parsing each event.
void BM_ImportParse(benchmark::State& state) {
  const auto form = static_cast<ExportForm>(state.range(0));
  constexpr std::size_t kCount = 20'000;
  const std::string exported = ExportOf(kCount, form);
  for (auto _ : state) {
    std::size_t parsed = 0;
    ForEachExportedEvent(exported, [&](const EventDocument& event) {
      benchmark::DoNotOptimize(event.Xml().data());
      ++parsed;
    });
    if (parsed != kCount) state.SkipWithError("not every event was parsed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_ImportParse)->ArgName("indented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writing half of an import alone: events parsed beforehand, appended in batches.
void BM_ImportAppend(benchmark::State& state) {
  auto directory = ScratchDirectory();
  auto store = EventStore::Open(directory / "eventlog.db");
  constexpr std::size_t kCount = 20'000;
  std::vector<EventDocument> parsed;
  ForEachExportedEvent(ExportOf(kCount), [&](EventDocument event) { parsed.push_back(std::move(event)); });
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<EventDocument>> batches;
    for (std::size_t first = 0; first < kCount; first += kImportBatch) {
      batches.emplace_back(
          parsed.begin() + static_cast<std::ptrdiff_t>(first),
          parsed.begin() + static_cast<std::ptrdiff_t>(std::min(kCount, first + kImportBatch)));
    }
    state.ResumeTiming();
    for (auto& batch : batches) {
      if (!(*store)->Append(batch, {})) state.SkipWithError("a batch was not written");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  store->reset();
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_ImportAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillon::platform::standin
