// The Windows Event Log reader over the event-log stand-in: Read with the default batch of 100 over a
// channel of 100 000 ready events, beside the stand-in's own EvtNext + EvtRender for the same events,
// and the CPU an idle reader spends while it waits for events.
//
// The ratio reader / stand-in is read off the same run: BM_ReaderPlainXML against
// BM_StandinNextRenderXML (the path without publisher texts) and BM_ReaderWithMessages against
// BM_StandinNextFormatXML (the path that asks the publisher for the event's texts).
// The stand-in reads a subscription's next batch ahead on a thread of its own; a caller that works
// through a batch faster than that thread reads one (as BM_Standin* do) waits for it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/sample_events.h"
#include "eventlog/config_tree.h"
#include "eventlog/win_event_log.h"
#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
#include "platform/wevt_api.h"
#include "support/xml_parser_pages.h"

namespace quillon::eventlog {
namespace {

// As quillon does: the parser's pages kept per thread, set before any document exists.
const bool kParserPagesKept = (KeepXmlParserPages(), true);

using platform::EvtHandle;
using platform::kNoEvtHandle;
using platform::standin::EventDocument;
using platform::standin::EventStore;
using platform::standin::Publisher;
using platform::standin::StandinWevtApi;

constexpr std::size_t kChannelEvents = 100'000;
constexpr std::size_t kBatch = 100;
constexpr const char* kProvider = "Microsoft-Windows-Security-Auditing";
constexpr const char* kQuery =
    R"(<QueryList><Query Id="0"><Select Path="Application">*</Select></Query></QueryList>)";

// One store of 100 000 events shared by every benchmark of the run, removed at exit.
class ReadyChannel {
 public:
  static ReadyChannel& Get() {
    static ReadyChannel channel;
    return channel;
  }
  ~ReadyChannel() {
    api.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::shared_ptr<StandinWevtApi> api;
  EvtHandle providerNameContext = kNoEvtHandle;

 private:
  ReadyChannel() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-reader-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    const auto database = directory_ / "eventlog.db";
    // Account lookups of the stand-in read the same store.
    setenv("QUILLON_EVENTLOG_DB", database.c_str(), 1);
    auto store = EventStore::Open(database);
    if (!store) std::abort();
    if (!(*store)->PutPublisher(
            Publisher{.name = kProvider,
                      .messages = {{4624, "An account was successfully logged on. %6\\%7"}},
                      .levels = {{4, "Information"}},
                      .tasks = {{12544, "Logon"}},
                      .opcodes = {{0, "Info"}},
                      .keywords = {{0x0020000000000000, "Audit Success"}}})) {
      std::abort();
    }
    for (std::size_t start = 0; start < kChannelEvents; start += 2000) {
      std::vector<EventDocument> batch;
      for (std::size_t i = start; i < start + 2000; ++i)
        batch.push_back(EventDocument::Build(bench::LogonEventFields(i)));
      if (!(*store)->Append(batch, {})) std::abort();
    }
    auto opened = StandinWevtApi::Open(database);
    if (!opened) std::abort();
    api = *opened;
    const std::string paths[] = {std::string(kProviderNamePath)};
    auto context = api->CreateRenderContext(paths, platform::kEvtRenderContextValues);
    if (!context) std::abort();
    providerNameContext = *context;
  }

  std::filesystem::path directory_;
};

std::unique_ptr<winEventLog> OpenReader(ConfigTree tree) {
  ReadyChannel& channel = ReadyChannel::Get();
  auto reader = newWinEventLog(tree, WinEventLogEnv{.api = channel.api,
                                                    .providerNameContext = channel.providerNameContext,
                                                    .accounts = nullptr,
                                                    .clock = nullptr,
                                                    .diagnostics = nullptr});
  if (!reader) std::abort();
  if (!(*reader)->Open(EventLogState{})) std::abort();
  return *std::move(reader);
}

// Reads the whole channel through Read.
void ReadChannel(benchmark::State& state, const ConfigTree& tree) {
  // Filling the store is not part of what is measured, whichever benchmark runs first.
  ReadyChannel::Get();
  std::size_t messages = 0;
  for (auto _ : state) {
    auto reader = OpenReader(tree);
    std::size_t read = 0;
    while (read < kChannelEvents) {
      auto batch = reader->Read();
      if (!batch) {
        state.SkipWithError(batch.error().Text().c_str());
        break;
      }
      for (const Record& record : *batch) messages += record.Message.empty() ? 0 : 1;
      read += batch->size();
    }
    if (read != kChannelEvents) state.SkipWithError("not every event was read");
    (void)reader->Close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChannelEvents));
  state.counters["with_message"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
}

void BM_ReaderPlainXML(benchmark::State& state) {
  ReadChannel(state, ConfigTree{{"name", "Application"}, {"forwarded", true}});
}
BENCHMARK(BM_ReaderPlainXML)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReaderWithMessages(benchmark::State& state) {
  ReadChannel(state, ConfigTree{{"name", "Application"}});
}
BENCHMARK(BM_ReaderWithMessages)->Unit(benchmark::kMillisecond)->Iterations(2);

// The stand-in alone: EvtNext in batches of 100 and, per event, `render`, then the handle's close.
template <typename Render>
void StandinOnly(benchmark::State& state, Render render) {
  ReadyChannel& channel = ReadyChannel::Get();
  auto& api = *channel.api;
  auto signal = platform::EventObject::Create();
  std::vector<std::byte> buffer(16384);
  std::vector<EvtHandle> handles(kBatch);
  for (auto _ : state) {
    auto bookmark = api.CreateBookmark("");
    auto subscription =
        api.Subscribe(*signal, "", kQuery, *bookmark, platform::kEvtSubscribeStartAfterBookmark);
    if (!subscription) std::abort();
    std::size_t read = 0;
    while (true) {
      auto count = api.Next(*subscription, handles, 0, 0);
      if (!count) break;
      for (std::uint32_t i = 0; i < *count; ++i) {
        if (!render(api, handles[i], buffer)) std::abort();
        (void)api.Close(handles[i]);
      }
      read += *count;
    }
    if (read != kChannelEvents) state.SkipWithError("not every event was read");
    (void)api.Close(*subscription);
    (void)api.Close(*bookmark);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChannelEvents));
}

void BM_StandinNextRenderXML(benchmark::State& state) {
  StandinOnly(state, [](platform::WevtApi& api, EvtHandle event, std::vector<std::byte>& buffer) {
    return api.Render(kNoEvtHandle, event, platform::kEvtRenderEventXml, buffer).has_value();
  });
}
BENCHMARK(BM_StandinNextRenderXML)->Unit(benchmark::kMillisecond)->Iterations(2);

// What the message path asks of the stand-in per event: the provider name, then the event XML with
// the publisher's texts (the metadata handle is opened once, as the reader's cache does).
void BM_StandinNextFormatXML(benchmark::State& state) {
  ReadyChannel& channel = ReadyChannel::Get();
  auto metadata = channel.api->OpenPublisherMetadata(kProvider, 0);
  if (!metadata) std::abort();
  const EvtHandle context = channel.providerNameContext;
  StandinOnly(state, [&](platform::WevtApi& api, EvtHandle event, std::vector<std::byte>& buffer) {
    return api.Render(context, event, platform::kEvtRenderEventValues, buffer).has_value() &&
           api.FormatMessage(*metadata, event, 0, platform::kEvtFormatMessageXml, buffer).has_value();
  });
  (void)channel.api->Close(*metadata);
}
BENCHMARK(BM_StandinNextFormatXML)->Unit(benchmark::kMillisecond)->Iterations(2);

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A reader that has read everything waits on the idle channel for ten seconds; the process's CPU
// time over that wait (every thread: the reader's, the stand-in's change watcher, the cache cleaner)
// is reported as idle_cpu_ms.
void BM_IdleReaderTenSeconds(benchmark::State& state) {
  constexpr auto kIdle = std::chrono::seconds(10);
  double idle_cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = OpenReader(ConfigTree{{"name", "Application"}, {"record_id", kChannelEvents}});
    state.ResumeTiming();
    std::thread closer([&] {
      std::this_thread::sleep_for(kIdle);
      (void)reader->Close();
    });
    const double cpu_before = ProcessCpuSeconds();
    // The subscription starts behind the last event: every Read waits until Close wakes it.
    std::size_t records = 0;
    while (!reader->SignalEvent().expired()) {
      auto batch = reader->Read();
      if (!batch) break;
      records += batch->size();
    }
    idle_cpu_seconds += ProcessCpuSeconds() - cpu_before;
    closer.join();
    if (records != 0) state.SkipWithError("the idle channel returned events");
  }
  state.counters["idle_cpu_ms"] = 1000 * idle_cpu_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleReaderTenSeconds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quillon::eventlog
