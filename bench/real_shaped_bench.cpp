// The plugin on events shaped like a real host's (bench/real_shaped_events.h), measured beside the
// synthetic runs in the same program, so that the ratios between them hold on a machine whose speed
// varies from run to run.
//
// In order:
// BM_RawOneConnectionPerRequest: the delivery exchange done with bare socket calls against
//   `quillon-agent serve`, one connection per request, as the postponing benchmark measures it.
// BM_SyntheticEndToEndFlush/events: the end-to-end benchmark's run (100 000 logons of a registered
//   provider, flush mode), and the same with as many events as the real-shaped corpus.
// BM_RealShaped/flush/xml_view: about 12 000 real-shaped events over 30 channels (sizes from about 300
//   bytes to 60 KB, a third with UserData, most of providers without a publisher, so that the
//   plugin looks each of their messages up by record number) read by one rule per channel, in
//   postponing mode (flush:0) or flush mode with a one-second interval (flush:1), with the XML view on
//   or off. In postponing mode with the XML view every event goes out at once in a connection of its
//   own; without it, events wait in the table to be folded: once the plugin has been quiet for a
//   second (everything read), it is stopped and its orderly stop sends the table, which the run's
//   time includes.
//
// Reported per run: events accounted at the agent per second from the plugin's start ("events_per_s"),
// the plugin's CPU time per event ("cpu_us_per_event"), its peak resident memory, and the ratios to
// the references measured before: "of_raw" (events per second against the raw exchange rate),
// "of_synthetic" (against the synthetic end-to-end rate of 100 000 events), "of_synthetic_same_count"
// (against the synthetic run of as many events as the corpus) and "cpu_of_synthetic" (CPU per event
// against the synthetic run's of 100 000). The corpus is described by "corpus_MiB", "largest_KiB",
// "user_data_pct" and "rendered_pct".
//
// QUILLON_BENCH_PERF=1 (or =calls, with call graphs) samples the plugin with `perf record` during
// each real-shaped run and reports
// where its CPU time went: "standin_pct" (the event-log stand-in and SQLite), "quillon_pct" (the
// plugin's own code) and "other_pct" (the C library, the kernel, the XML parser and the rest, shared
// by both). Sampling costs time: the rates of such a run are not comparable.
//
// The seed of the corpus is QUILLON_BENCH_SEED (decimal), 20261218 by default.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/agent_process.h"
#include "bench/plugin_rig.h"
#include "bench/raw_exchange.h"
#include "bench/real_shaped_events.h"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr std::size_t kRealShapedEvents = 12'000;
constexpr std::size_t kWriteBatch = 1'000;

// Measured by the reference benchmarks, which run first.
double raw_rate = 0;
double synthetic_rate = 0;
double synthetic_cpu_per_event = 0;
double synthetic_rate_same_count = 0;  // of as many synthetic events as the corpus holds

std::uint64_t Seed() {
  if (const char* text = std::getenv("QUILLON_BENCH_SEED"); text != nullptr && *text != '\0')
    return std::strtoull(text, nullptr, 10);
  return 20261218;
}

const RealShapedCorpus& Corpus() {
  static const RealShapedCorpus corpus = [] {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // Created over the ten minutes before the program started: inside the plugin's look-back.
    return MakeRealShapedCorpus(Seed(), kRealShapedEvents, now_ns, 600'000'000'000);
  }();
  return corpus;
}

bool WriteCorpus(const std::string& db, std::string& error) {
  auto store = platform::standin::EventStore::Open(db);
  if (!store) {
    error = store.error().Text();
    return false;
  }
  const RealShapedCorpus& corpus = Corpus();
  for (const auto& publisher : corpus.publishers) {
    if (auto put = (*store)->PutPublisher(publisher); !put) {
      error = put.error().Text();
      return false;
    }
  }
  std::vector<platform::standin::EventDocument> batch;
  auto flush = [&] {
    if (batch.empty()) return true;
    auto appended = (*store)->Append(batch, platform::standin::AppendOptions{.channel = {}, .create_channels = true});
    batch.clear();
    if (!appended) error = appended.error().Text();
    return static_cast<bool>(appended);
  };
  for (const RealShapedEvent& event : corpus.events) {
    std::string text = event.xml;  // parsed where it lies
    auto document = platform::standin::EventDocument::ParseForStore(std::span<char>(text.data(), text.size()));
    if (!document) {
      error = "a generated event does not parse: " + document.error().Text();
      return false;
    }
    batch.push_back(*std::move(document));
    if (batch.size() == kWriteBatch && !flush()) return false;
  }
  return flush();
}

Json RealShapedRules(bool xml_view) {
  Json rules = Json::array();
  int id = 1;
  for (const auto& [channel, ids] : Corpus().ids_by_channel) {
    std::vector<std::string> texts;
    for (std::uint32_t event_id : ids) texts.push_back(std::to_string(event_id));
    rules.push_back(RuleOverChannel(id++, channel, texts, xml_view));
  }
  return rules;
}

// Where the samples of a perf recording fell, in percent of all: the stand-in (its code and SQLite),
// the plugin's own code, and the rest.
struct CpuShares {
  double standin = 0;
  double quillon = 0;
  double other = 0;
};

std::optional<CpuShares> SharesOf(const std::string& perf_data) {
  const std::string command = "perf report -i '" + perf_data +
                              "' --no-children --sort dso,sym --stdio --percent-limit 0 2>/dev/null";
  FILE* report = ::popen(command.c_str(), "r");
  if (report == nullptr) return std::nullopt;
  CpuShares shares;
  char line[4096];
  while (std::fgets(line, sizeof line, report) != nullptr) {
    const std::string text(line);
    const auto percent = text.find('%');
    if (text.empty() || text[0] == '#' || percent == std::string::npos) continue;
    double value = 0;
    if (std::sscanf(text.c_str(), " %lf%%", &value) != 1) continue;
    if (text.find("sqlite3") != std::string::npos || text.find("standin::") != std::string::npos) {
      shares.standin += value;
    } else if (text.find("quillon::") != std::string::npos) {
      shares.quillon += value;
    } else {
      shares.other += value;
    }
  }
  if (::pclose(report) != 0 && shares.standin + shares.quillon + shares.other == 0) return std::nullopt;
  return shares;
}

void BM_RawOneConnectionPerRequest(benchmark::State& state) {
  AgentProcess& agent = AgentProcess::Get("BenchRealShapedRaw");
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const std::string request = DeliveryBytes(BenchEvent(10'000));
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    if (!RawExchange(agent.SocketPath(), request)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
  if (elapsed.count() > 0) raw_rate = static_cast<double>(state.iterations()) / elapsed.count();
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOneConnectionPerRequest)->UseRealTime()->MinTime(2.0);

void BM_SyntheticEndToEndFlush(benchmark::State& state) {
  const std::int64_t events = state.range(0);
  for (auto _ : state) {
    Rig rig;
    if (!rig.workspace.Valid() || !WriteBenchEvents(rig.workspace.Database(), rig.error, events) ||
        !rig.StartAgent()) {
      state.SkipWithError(rig.error.empty() ? "cannot set up" : rig.error.c_str());
      return;
    }
    const std::string range = std::to_string(kSyntheticFirstId) + "-" +
                              std::to_string(kSyntheticFirstId + kSyntheticDistinctIds - 1);
    const PluginRunFigures run =
        RunPluginUntilAccounted(rig, Config(Json::array({Rule(1, "Application", range)}), 1), events, 120s);
    if (run.accounted != events) {
      const std::string message = rig.error.empty() ? "the agent accounted for " + std::to_string(run.accounted) +
                                                          " of " + std::to_string(events) + " events"
                                                    : rig.error;
      state.SkipWithError(message.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    const double rate = static_cast<double>(run.accounted) / run.seconds;
    const double cpu_per_event = run.cpu_seconds / static_cast<double>(run.accounted);
    if (events == kSyntheticEvents) {
      synthetic_rate = rate;
      synthetic_cpu_per_event = cpu_per_event;
    } else {
      synthetic_rate_same_count = rate;
    }
    state.counters["events_per_s"] = rate;
    state.counters["cpu_us_per_event"] = cpu_per_event * 1e6;
    state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
  }
}
// 100 000 events as the end-to-end benchmark; and as many as the real-shaped corpus, whose flush runs
// are as short and so as much bound by the first flush tick, one second after the start.
BENCHMARK(BM_SyntheticEndToEndFlush)
    ->ArgName("events")
    ->Arg(kSyntheticEvents)
    ->Arg(kRealShapedEvents)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RealShaped(benchmark::State& state) {
  const bool flush_mode = state.range(0) == 1;
  const bool xml_view = state.range(1) == 1;
  const RealShapedCorpus& corpus = Corpus();
  const auto expected = static_cast<std::int64_t>(corpus.events.size());
  const char* perf_wanted = std::getenv("QUILLON_BENCH_PERF");
  const bool sample = perf_wanted != nullptr && *perf_wanted != '\0' && *perf_wanted != '0';
  for (auto _ : state) {
    Rig rig;
    if (!rig.workspace.Valid() || !WriteCorpus(rig.workspace.Database(), rig.error) || !rig.StartAgent()) {
      state.SkipWithError(rig.error.empty() ? "cannot set up" : rig.error.c_str());
      return;
    }
    Child perf;
    const std::string perf_data = rig.workspace.File("perf.data");
    auto attach = [&](pid_t pid) {
      if (!sample) return;
      std::vector<std::string> command = {"/usr/bin/perf", "record", "-e", "cpu-clock", "-F", "999",
                                          "-p", std::to_string(pid), "-o", perf_data};
      if (std::string_view(perf_wanted) == "calls") command.push_back("-g");
      (void)perf.Start(std::move(command), rig.workspace.File(""), rig.workspace.File("perf.out"));
    };
    RunOptions options;
    // Without the XML view, postponing mode holds folded events until it is stopped.
    options.stop_when_quiet = !flush_mode && !xml_view;
    const PluginRunFigures run =
        RunPluginUntilAccounted(rig, Config(RealShapedRules(xml_view), flush_mode ? 1 : 0), expected, 300s, attach,
                                options);
    if (perf.Pid() > 0) {
      ::kill(perf.Pid(), SIGINT);
      (void)perf.Stop(30s);
    }
    if (run.accounted != expected) {
      const std::string message = rig.error.empty() ? "the agent accounted for " + std::to_string(run.accounted) +
                                                          " of " + std::to_string(expected) + " events"
                                                    : rig.error;
      state.SkipWithError(message.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    const double rate = static_cast<double>(run.accounted) / run.seconds;
    const double cpu_per_event = run.cpu_seconds / static_cast<double>(run.accounted);
    state.counters["events_per_s"] = rate;
    state.counters["deliveries"] = static_cast<double>(run.delivered);
    state.counters["cpu_us_per_event"] = cpu_per_event * 1e6;
    state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
    if (raw_rate > 0) state.counters["of_raw"] = rate / raw_rate;
    if (synthetic_rate > 0) state.counters["of_synthetic"] = rate / synthetic_rate;
    if (synthetic_rate_same_count > 0) state.counters["of_synthetic_same_count"] = rate / synthetic_rate_same_count;
    if (synthetic_cpu_per_event > 0) state.counters["cpu_of_synthetic"] = cpu_per_event / synthetic_cpu_per_event;
    if (sample) {
      if (auto shares = SharesOf(perf_data)) {
        state.counters["standin_pct"] = shares->standin;
        state.counters["quillon_pct"] = shares->quillon;
        state.counters["other_pct"] = shares->other;
      }
    }
  }
  std::size_t bytes = 0, largest = 0, user_data = 0, rendered = 0;
  for (const RealShapedEvent& event : corpus.events) {
    bytes += event.xml.size();
    largest = std::max(largest, event.xml.size());
    if (event.xml.find("<UserData>") != std::string::npos) ++user_data;
    if (event.xml.find("<RenderingInfo") != std::string::npos) ++rendered;
  }
  const double count = static_cast<double>(corpus.events.size());
  state.counters["events"] = count;
  state.counters["channels"] = static_cast<double>(corpus.ids_by_channel.size());
  state.counters["corpus_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["largest_KiB"] = static_cast<double>(largest) / 1024.0;
  state.counters["user_data_pct"] = 100.0 * static_cast<double>(user_data) / count;
  state.counters["rendered_pct"] = 100.0 * static_cast<double>(rendered) / count;
}
BENCHMARK(BM_RealShaped)
    ->ArgNames({"flush", "xml_view"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
