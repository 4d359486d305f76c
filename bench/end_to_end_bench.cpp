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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/standin/event_store.h"
#include "platform/standin/event_xml.h"
#include "platform/standin/publisher.h"

extern char** environ;

namespace {

using namespace quillon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::int64_t kEvents = 100'000;
constexpr std::uint32_t kDistinctIds = 1'000;
constexpr std::uint32_t kFirstId = 1'000;
constexpr std::size_t kWriteBatch = 10'000;

std::string Executable(const char* variable, const std::string& relative) {
  if (const char* configured = std::getenv(variable); configured != nullptr && *configured != '\0')
    return configured;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

std::string PipeName(const std::string& name) {
  return R"(\\.\pipe\)" + name;
}

// A private directory with the pipe directory and the event store, removed at the end.
class Workspace {
 public:
  Workspace() {
    char pattern[] = "/tmp/quillon-e2e-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directory(root_ / "pipes");
    std::filesystem::permissions(root_ / "pipes", std::filesystem::perms::owner_all);
    ::setenv("QUILLON_PIPE_DIR", (root_ / "pipes").c_str(), 1);
    ::setenv("QUILLON_EVENTLOG_DB", File("eventlog.db").c_str(), 1);
  }
  ~Workspace() {
    std::error_code ignored;
    if (root_.empty()) return;
    // Kept for a look at the plugin's log and the agent's output when asked for.
    if (const char* keep = std::getenv("QUILLON_BENCH_KEEP"); keep != nullptr && *keep != '\0') {
      std::fprintf(stderr, "workspace kept: %s\n", root_.c_str());
      return;
    }
    std::filesystem::remove_all(root_, ignored);
  }
  bool Valid() const { return !root_.empty(); }
  std::string File(const std::string& name) const { return (root_ / name).string(); }
  std::filesystem::path Pipe(const std::string& name) const { return root_ / "pipes" / name; }

 private:
  std::filesystem::path root_;
};

class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(std::vector<std::string> argv, const std::string& cwd, const std::string& out) {
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const bool started = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, raw.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) pid_ = -1;
    return started;
  }
  pid_t Pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  // Stops the process with SIGTERM and reaps it; its resource use when it ended in time.
  std::optional<struct rusage> Stop(std::chrono::seconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      struct rusage usage {};
      int status = 0;
      if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        pid_ = -1;
        return usage;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// A value from /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unavailable.
std::int64_t ProcStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// User plus system CPU time of a running process, in seconds, from /proc/<pid>/stat.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Follows the agent's output file: one JSON event per line.
class AgentTally {
 public:
  explicit AgentTally(std::string path) : path_(std::move(path)) {}
  // Reads what was added since the last call; returns the events accounted for so far.
  std::int64_t Update() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto last_newline = chunk.rfind('\n');
    if (last_newline == std::string::npos) return accounted_;
    std::istringstream lines(chunk.substr(0, last_newline + 1));
    offset_ += last_newline + 1;
    for (std::string line; std::getline(lines, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("eventID")) continue;
      ++delivered_;
      accounted_ += 1 + event.value("duplications", std::int64_t{0});
    }
    return accounted_;
  }
  std::int64_t Delivered() const { return delivered_; }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::int64_t accounted_ = 0;
  std::int64_t delivered_ = 0;
};

Json Rule(int id, const std::string& channel, const std::string& event_ids) {
  return {{"ruleID", id},
          {"collector", "winlog"},
          {"eventDetails",
           {{"channel", channel},
            {"source", "BenchSource"},
            {"eventIDs", {event_ids}},
            {"severity", {3, 4, 5}}}}};
}

Json Config(Json rules, int flush_interval) {
  return {{"agentPath", {{"data", "/eventlog/data"}}},
          {"logLevel", "INFO"},
          {"globalFetchTime", "15m"},
          {"shutdownTimeout", "10s"},
          {"flushInterval", flush_interval},
          {"minSleepStartupInSeconds", "-1"},
          {"maxSleepStartupInSeconds", "-1"},
          {"rules", std::move(rules)}};
}

// Everything a run needs: workspace, agent, and the plugin's command line.
struct Rig {
  Workspace workspace;
  Child agent;
  std::string error;
  std::string agent_out;

  bool StartAgent() {
    const std::string binary = Executable("QUILLON_AGENT_BIN", "tools/agent/quillon-agent");
    if (!std::filesystem::exists(binary)) {
      error = "quillon-agent not found at " + binary + " (build it, or set QUILLON_AGENT_BIN)";
      return false;
    }
    agent_out = workspace.File("agent.jsonl");
    if (!agent.Start({binary, "serve", "--pipe", PipeName("BenchEventsToCore"), "--out", agent_out},
                     workspace.File(""), workspace.File("agent.log")) ||
        !WaitFor([&] { return std::filesystem::exists(workspace.Pipe("BenchEventsToCore")); }, 10s)) {
      error = "quillon-agent did not start listening";
      return false;
    }
    return true;
  }

  bool StartPlugin(Child& plugin, const Json& config) {
    const std::string binary = Executable("QUILLON_BIN", "app/quillon");
    if (!std::filesystem::exists(binary)) {
      error = "quillon not found at " + binary + " (build it, or set QUILLON_BIN)";
      return false;
    }
    std::ofstream(workspace.File("quillon_cfg.json")) << config.dump(2);
    if (!plugin.Start(
            {binary, workspace.File("quillon_cfg.json"), workspace.File("quillon.log"),
             PipeName("BenchCoreToEventlog"), PipeName("BenchEventsToCore"), PipeName("BenchLogger")},
            workspace.File(""), workspace.File("plugin.out"))) {
      error = "cannot start quillon";
      return false;
    }
    return true;
  }
};

bool WriteBenchEvents(const std::string& db, std::string& error) {
  auto store = platform::standin::EventStore::Open(db);
  if (!store) {
    error = store.error().Text();
    return false;
  }
  // The publisher's message templates, so that every event is rendered with its message (as events
  // of a registered provider are) and none needs a lookup by record number.
  platform::standin::Publisher publisher;
  publisher.name = "BenchSource";
  for (std::uint32_t id = kFirstId; id < kFirstId + kDistinctIds; ++id) {
    publisher.messages[id] = "The %1 service entered the running state (" + std::to_string(id) + ").";
  }
  if (auto put = (*store)->PutPublisher(publisher); !put) {
    error = put.error().Text();
    return false;
  }
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::int64_t written = 0;
  while (written < kEvents) {
    std::vector<platform::standin::EventDocument> batch;
    for (std::size_t i = 0; i < kWriteBatch && written < kEvents; ++i, ++written) {
      platform::standin::EventFields fields;
      fields.channel = "Application";
      fields.provider = "BenchSource";
      fields.event_id = kFirstId + static_cast<std::uint32_t>(written % kDistinctIds);
      fields.level = 4;
      fields.keywords = 0x80000000000000;
      // Spread over the last minute, one microsecond apart, oldest first.
      fields.time_created_ns = now_ns - 60'000'000'000 + written * 1'000;
      fields.computer = "bench-host";
      fields.data.emplace_back("param1", "service-" + std::to_string(written % 37));
      batch.push_back(platform::standin::EventDocument::Build(fields));
    }
    auto appended = (*store)->Append(batch, platform::standin::AppendOptions{});
    if (!appended) {
      error = appended.error().Text();
      return false;
    }
  }
  return true;
}

void BM_EndToEndFlush(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.workspace.Valid() || !WriteBenchEvents(rig.workspace.File("eventlog.db"), rig.error) ||
        !rig.StartAgent()) {
      state.SkipWithError(rig.error.empty() ? "cannot set up" : rig.error.c_str());
      return;
    }
    AgentTally tally(rig.agent_out);
    const std::string range = std::to_string(kFirstId) + "-" + std::to_string(kFirstId + kDistinctIds - 1);

    Child plugin;
    const auto started = Clock::now();
    if (!rig.StartPlugin(plugin, Config(Json::array({Rule(1, "Application", range)}), 1))) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    std::int64_t accounted = 0;
    WaitFor([&] { return (accounted = tally.Update()) >= kEvents || !plugin.Alive(); }, 120s);
    const auto finished = Clock::now();
    const double seconds = std::chrono::duration<double>(finished - started).count();
    const std::int64_t peak_kib = ProcStatusKiB(plugin.Pid(), "VmHWM");
    // Where the resident memory is: the process's own heap and stacks, or mapped files (the
    // stand-in's event store is read through a memory map, and the shared libraries).
    const std::int64_t anon_kib = ProcStatusKiB(plugin.Pid(), "RssAnon");
    const std::int64_t file_kib = ProcStatusKiB(plugin.Pid(), "RssFile");
    const auto usage = plugin.Stop(30s);
    accounted = tally.Update();
    state.SetIterationTime(seconds);

    const double cpu = usage
                           ? static_cast<double>(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) +
                                 static_cast<double>(usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e6
                           : 0.0;
    state.counters["written"] = static_cast<double>(kEvents);
    state.counters["accounted"] = static_cast<double>(accounted);
    state.counters["delivered_records"] = static_cast<double>(tally.Delivered());
    state.counters["events_per_s"] = static_cast<double>(accounted) / seconds;
    state.counters["cpu_s_per_100k"] = accounted > 0 ? cpu * 100'000.0 / static_cast<double>(accounted) : 0.0;
    state.counters["peak_rss_MiB"] =
        static_cast<double>(peak_kib > 0 ? peak_kib : (usage ? usage->ru_maxrss : 0)) / 1024.0;
    state.counters["rss_anon_MiB"] = static_cast<double>(anon_kib) / 1024.0;
    state.counters["rss_file_MiB"] = static_cast<double>(file_kib) / 1024.0;
    if (accounted != kEvents) {
      const std::string message = "the agent accounted for " + std::to_string(accounted) + " of " +
                                  std::to_string(kEvents) + " events";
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
    const auto from = Clock::now();
    std::this_thread::sleep_for(kWatch);
    const double cpu_after = ProcCpuSeconds(plugin.Pid());
    const double watched = std::chrono::duration<double>(Clock::now() - from).count();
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
