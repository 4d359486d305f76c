// What a logging call costs: a call below the logger's level against a line that is written.
#include <benchmark/benchmark.h>

#include <string>

#include "log/logger.h"

namespace {

using quillon::logging::Config;
using quillon::logging::Log;
using quillon::logging::Registry;

// A logger at INFO whose lines are built in full and handed to a writer that drops them, so the
// written case measures formatting and the header, not a disk.
Log& DiscardingLogger() {
  static Registry* const registry = new Registry();
  static Log& log = [] -> Log& {
    Config config;
    config.Name = "bench";
    config.ServiceName = "QUILLON";
    config.LogLevel = quillon::logging::kInfo;
    config.Destination = quillon::logging::kDiscard;
    return registry->Create(config).log;
  }();
  return log;
}

void BM_SuppressedDebugCall(benchmark::State& state) {
  Log& log = DiscardingLogger();
  const std::string channel = "Security";
  int count = 0;
  for (auto _ : state) {
    log.Debug("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "read %d events from %s", ++count, channel);
  }
  benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_SuppressedDebugCall);

void BM_WrittenInfoLine(benchmark::State& state) {
  Log& log = DiscardingLogger();
  const std::string channel = "Security";
  int count = 0;
  for (auto _ : state) {
    log.Info("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "read %d events from %s", ++count, channel);
  }
  benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_WrittenInfoLine);

void BM_WrittenErrorLine(benchmark::State& state) {
  Log& log = DiscardingLogger();
  const quillon::Error error =
      quillon::Error::Wrap("render event", quillon::Error("insufficient buffer", 122));
  for (auto _ : state) {
    log.Error("6ba7b810-9dad-11d1-80b4-00c04fd430c8", error, "record %d of %s skipped", 42, "System");
  }
}
BENCHMARK(BM_WrittenErrorLine);

}  // namespace
