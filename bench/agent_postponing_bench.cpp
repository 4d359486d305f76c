// Postponing mode against a running `quillon-agent serve`: 10 000 events of distinct ids wait in the
// table, and the ticking task's pass that finds them due delivers each in a request of its own (dial,
// request, answer, status file). Reported beside the raw rate of the same exchange done with bare
// socket calls and fixed bytes of the same size, measured first in the same run: "rate" is deliveries
// per second, "of_raw" the postponing rate as a share of the raw one.
//
// Build quillon-agent first; it is found beside this program's build tree, or through the
// environment variable QUILLON_AGENT_BIN.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/delivery.h"
#include "bench/agent_process.h"
#include "bench/raw_exchange.h"
#include "config/status_file.h"
#include "log/logger.h"
#include "transport/pipe.h"

extern char** environ;

namespace {

using namespace quillon;
using namespace std::chrono_literals;
using bench::BenchEvent;
using bench::DeliveryBytes;

const std::string kPipe = R"(\\.\pipe\BenchPostponingToCore)";
constexpr int kDistinctIds = 10'000;

double raw_rate = 0;

void BM_RawOneConnectionPerRequest(benchmark::State& state) {
  bench::AgentProcess& agent = bench::AgentProcess::Get("BenchPostponingToCore");
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const std::string request = DeliveryBytes(BenchEvent(kDistinctIds));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bench::RawExchange(agent.SocketPath(), request)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() > 0) raw_rate = static_cast<double>(state.iterations()) / elapsed.count();
  state.counters["rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["request_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_RawOneConnectionPerRequest)->UseRealTime()->MinTime(2.0);

void BM_PostponingTickingTask(benchmark::State& state) {
  bench::AgentProcess& agent = bench::AgentProcess::Get("BenchPostponingToCore");
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  // Lines are formatted as in production, then dropped.
  static logging::Registry registry;
  static logging::Log& log = []() -> logging::Log& {
    logging::Config settings;
    settings.Name = "bench";
    settings.LogLevel = logging::kInfo;
    settings.Destination = logging::kDiscard;
    return registry.Create(settings).log;
  }();
  config::SetStatusConfigPath(agent.Directory() + "/quillon_cfg.json");
  config::WriteMapForAllGlobalEvtStatus({{"System", 5000}, {"Application", 42}});

  auto settings = std::make_shared<config::QuillonConfig>();
  settings->agentPath.data = "/eventlog/data";
  agent::applyDeliveryDefaults(*settings);
  WaitGroup wait;
  agent::EventLogServer server;
  server.Cfg = settings;
  server.Logger = &log;
  server.GlobalWait = &wait;
  server.PluginToAgentPipe = kPipe;
  if (state.range(0) == 0) server.Links.writeStatus = [](SystemTime) { return Ok(); };
  server.Links = server.Links.Resolved();
  const ContextPtr ctx = Context::Background()->WithTransactionId("bench");

  std::int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    agent::eventPull pull(server);
    for (std::int64_t id = 1; id <= kDistinctIds; ++id) pull.addEvent(ctx, BenchEvent(id));
    pull.tick(ctx);  // the first pass only counts
    state.ResumeTiming();
    pull.tick(ctx);  // the second pass sends every lone event
    state.PauseTiming();
    if (!pull.Entries().empty()) {
      state.SkipWithError("entries left in the table after the second pass");
      break;
    }
    delivered += kDistinctIds;
    state.ResumeTiming();
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["deliveries"] = static_cast<double>(delivered);
  if (raw_rate > 0 && state.iterations() > 0) {
    // The share is computed from the wall time the benchmark library measures for this run.
    state.counters["of_raw"] =
        benchmark::Counter(static_cast<double>(delivered) / raw_rate, benchmark::Counter::kIsRate);
  }
}
// status_file:1 rewrites the status file after every accepted delivery, as the plugin does;
// status_file:0 leaves it out to show what the exchange alone costs.
BENCHMARK(BM_PostponingTickingTask)
    ->ArgName("status_file")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
