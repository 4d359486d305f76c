// The plugin as a process, measured from the outside.
//
// BM_EndToEndFlush: the event store holds 100 000 new events over 1 000 distinct event ids of a
// registered provider (so each is rendered with its message); the plugin starts in flush mode (one-second
// interval) beside `quillon-agent serve`, and the run lasts until the agent has accounted for every event
// (each delivered event counts 1 plus its "duplications"). Reported: events per second from the plugin's
// start, CPU seconds of the plugin per 100 000 events, its peak resident memory, and the count at the agent
// beside the count written.
//
// BM_Idle: the plugin with three rules on channels that stay quiet, watched for ten seconds: its
// share of one core and its resident memory.
//
// The executables are found beside this program's build tree (app/quillon, tools/agent/quillon-agent)
// or through QUILLON_BIN and QUILLON_AGENT_BIN. QUILLON_BENCH_KEEP=1 keeps each run's directory (event
// store, configuration, the plugin's log, the agent's output) and prints where it is.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/plugin_rig.h"

namespace {

using namespace quillon::bench;

// The synthetic run, shared with the benchmarks that compare real-shaped events with it.
void BM_EndToEndFlush(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.workspace.Valid() || !WriteBenchEvents(rig.workspace.Database(), rig.error) ||
        !rig.StartAgent()) {
      state.SkipWithError(rig.error.empty() ? "cannot set up" : rig.error.c_str());
      return;
    }
    const std::string range = std::to_string(kSyntheticFirstId) + "-" +
                              std::to_string(kSyntheticFirstId + kSyntheticDistinctIds - 1);
    const PluginRunFigures run =
        RunPluginUntilAccounted(rig, Config(Json::array({Rule(1, "Application", range)}), 1), kSyntheticEvents, 120s);
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    state.counters["written"] = static_cast<double>(kSyntheticEvents);
    state.counters["accounted"] = static_cast<double>(run.accounted);
    state.counters["delivered_records"] = static_cast<double>(run.delivered);
    state.counters["events_per_s"] = static_cast<double>(run.accounted) / run.seconds;
    state.counters["cpu_s_per_100k"] =
        run.accounted > 0 ? run.cpu_seconds * 100'000.0 / static_cast<double>(run.accounted) : 0.0;
    // Where the resident memory is: the process's own heap and stacks, or mapped files (the
    // stand-in's event store is read through a memory map, and the shared libraries).
    state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
    state.counters["rss_anon_MiB"] = static_cast<double>(run.anon_kib) / 1024.0;
    state.counters["rss_file_MiB"] = static_cast<double>(run.file_kib) / 1024.0;
    if (run.accounted != kSyntheticEvents) {
      const std::string message = "the agent accounted for " + std::to_string(run.accounted) + " of " +
                                  std::to_string(kSyntheticEvents) + " events";
      state.SkipWithError(message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_EndToEndFlush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Idle(benchmark::State& state) {
  constexpr auto kWatch = 10s;
  for (auto _ : state) {
    Rig rig;
    if (!rig.workspace.Valid() || !rig.StartAgent()) {
      state.SkipWithError(rig.error.empty() ? "cannot set up" : rig.error.c_str());
      return;
    }
    Child plugin;
    const Json rules =
        Json::array({Rule(1, "Application", "4624"), Rule(2, "System", "7036"), Rule(3, "Security", "4625")});
    if (!rig.StartPlugin(plugin, Config(rules, 0)) ||
        !WaitFor([&] { return std::filesystem::exists(rig.workspace.Pipe("BenchCoreToEventlog")); }, 10s)) {
      state.SkipWithError(rig.error.empty() ? "the plugin did not open its pipe" : rig.error.c_str());
      return;
    }
    // Past start-up: the readers are open and waiting.
    std::this_thread::sleep_for(2s);
    const double cpu_before = ProcCpuSeconds(plugin.Pid());
    const auto from = SteadyClock::now();
    std::this_thread::sleep_for(kWatch);
    const double cpu_after = ProcCpuSeconds(plugin.Pid());
    const double watched = std::chrono::duration<double>(SteadyClock::now() - from).count();
    const std::int64_t rss_kib = ProcStatusKiB(plugin.Pid(), "VmRSS");
    const std::int64_t anon_kib = ProcStatusKiB(plugin.Pid(), "RssAnon");
    const std::int64_t peak_kib = ProcStatusKiB(plugin.Pid(), "VmHWM");
    const bool alive = plugin.Alive();
    (void)plugin.Stop(30s);
    state.SetIterationTime(watched);
    state.counters["cpu_percent_of_core"] = 100.0 * (cpu_after - cpu_before) / watched;
    state.counters["rss_MiB"] = static_cast<double>(rss_kib) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["rss_anon_MiB"] = static_cast<double>(anon_kib) / 1024.0;
    if (!alive) {
      state.SkipWithError("the plugin ended while idle");
      return;
    }
  }
}
BENCHMARK(BM_Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
