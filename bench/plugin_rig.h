// What the benchmarks that run the plugin as a process share: a private workspace (pipe directory,
// event store, configuration), child processes, the agent's tally of what it received, the resource
// figures of a process, and one measured run of the plugin until the agent has accounted for a
// given number of events.
//
// The executables are found beside the benchmark's build tree (app/quillon, tools/agent/quillon-agent)
// or through QUILLON_BIN and QUILLON_AGENT_BIN. QUILLON_BENCH_KEEP=1 keeps each run's directory (event
// store, configuration, the plugin's log, the agent's output) and prints where it is.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

namespace quillon::bench {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::json;

inline constexpr std::int64_t kSyntheticEvents = 100'000;
inline constexpr std::uint32_t kSyntheticDistinctIds = 1'000;
inline constexpr std::uint32_t kSyntheticFirstId = 1'000;
inline constexpr std::size_t kSyntheticWriteBatch = 10'000;

inline std::string Executable(const char* variable, const std::string& relative) {
  if (const char* configured = std::getenv(variable); configured != nullptr && *configured != '\0')
    return configured;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

inline std::string PipeName(const std::string& name) {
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
    // The store in a folder of its own, as in its default place: its readers watch the folder for
    // commits, and the plugin's log and the agent's output written beside it would wake them at
    // every line.
    std::filesystem::create_directory(root_ / "store");
    ::setenv("QUILLON_EVENTLOG_DB", Database().c_str(), 1);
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
  std::string Database() const { return (root_ / "store" / "eventlog.db").string(); }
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
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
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
inline std::int64_t ProcStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// User plus system CPU time of a running process, in seconds, from /proc/<pid>/stat.
inline double ProcCpuSeconds(pid_t pid) {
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

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) return false;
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

inline Json Rule(int id, const std::string& channel, const std::string& event_ids) {
  return {{"ruleID", id},
          {"collector", "winlog"},
          {"eventDetails",
           {{"channel", channel},
            {"source", "BenchSource"},
            {"eventIDs", {event_ids}},
            {"severity", {3, 4, 5}}}}};
}

// A rule over every provider of `channel` that selects `event_ids` at every level, with or without
// the XML view.
inline Json RuleOverChannel(int id, const std::string& channel, const std::vector<std::string>& event_ids,
                            bool xml_view) {
  return {{"ruleID", id},
          {"collector", "winlog"},
          {"eventDetails",
           {{"channel", channel},
            {"eventIDs", event_ids},
            {"severity", {2, 3, 4, 5}},
            {"captureXMLView", xml_view}}}};
}

inline Json Config(Json rules, int flush_interval) {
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

// The synthetic events: `count` logons of "BenchSource" in Application over
// `kSyntheticDistinctIds` event ids from `kSyntheticFirstId`, whose publisher gives each its message.
inline bool WriteBenchEvents(const std::string& db, std::string& error, std::int64_t count = kSyntheticEvents) {
  auto store = quillon::platform::standin::EventStore::Open(db);
  if (!store) {
    error = store.error().Text();
    return false;
  }
  // The publisher's message templates, so that every event is rendered with its message (as events
  // of a registered provider are) and none needs a lookup by record number.
  quillon::platform::standin::Publisher publisher;
  publisher.name = "BenchSource";
  for (std::uint32_t id = kSyntheticFirstId; id < kSyntheticFirstId + kSyntheticDistinctIds; ++id) {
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
  while (written < count) {
    std::vector<quillon::platform::standin::EventDocument> batch;
    for (std::size_t i = 0; i < kSyntheticWriteBatch && written < count; ++i, ++written) {
      quillon::platform::standin::EventFields fields;
      fields.channel = "Application";
      fields.provider = "BenchSource";
      fields.event_id = kSyntheticFirstId + static_cast<std::uint32_t>(written % kSyntheticDistinctIds);
      fields.level = 4;
      fields.keywords = 0x80000000000000;
      // Spread over the last minute, one microsecond apart, oldest first.
      fields.time_created_ns = now_ns - 60'000'000'000 + written * 1'000;
      fields.computer = "bench-host";
      fields.data.emplace_back("param1", "service-" + std::to_string(written % 37));
      batch.push_back(quillon::platform::standin::EventDocument::Build(fields));
    }
    auto appended = (*store)->Append(batch, quillon::platform::standin::AppendOptions{});
    if (!appended) {
      error = appended.error().Text();
      return false;
    }
  }
  return true;
}

// What one run of the plugin measured.
struct PluginRunFigures {
  std::int64_t accounted = 0;   // events the agent accounted for (each delivery 1 + its duplications)
  std::int64_t delivered = 0;   // deliveries the agent received
  double seconds = 0;           // from the plugin's start until the agent had accounted for them all
  double cpu_seconds = 0;       // the plugin's user and system time over its whole life
  std::int64_t peak_kib = 0;    // the plugin's peak resident memory, until it was asked to stop
  std::int64_t anon_kib = 0;    // its resident heap and stacks at the end
  std::int64_t file_kib = 0;    // its resident mapped files at the end
};

struct RunOptions {
  // Stops the plugin once it has been quiet for a second (its CPU time grew by less than 20 ms and the
  // agent received nothing): its orderly stop sends what it holds, and the run lasts until the agent
  // has accounted for the events or the plugin has ended. For postponing mode, which holds folded
  // events for minutes.
  bool stop_when_quiet = false;
};

// Starts the plugin with `config`, waits (at most `timeout`) until the agent has accounted for
// `expected` events, and stops it. `during` runs once the plugin has started, with its process id
// (to attach a profiler).
inline PluginRunFigures RunPluginUntilAccounted(Rig& rig, const Json& config, std::int64_t expected,
                                                std::chrono::seconds timeout,
                                                const std::function<void(pid_t)>& during = {},
                                                RunOptions options = {}) {
  PluginRunFigures figures;
  AgentTally tally(rig.agent_out);
  Child plugin;
  const auto started = SteadyClock::now();
  if (!rig.StartPlugin(plugin, config)) return figures;
  if (during) during(plugin.Pid());
  std::optional<struct rusage> usage;
  auto resources_then_stop = [&] {
    figures.peak_kib = ProcStatusKiB(plugin.Pid(), "VmHWM");
    figures.anon_kib = ProcStatusKiB(plugin.Pid(), "RssAnon");
    figures.file_kib = ProcStatusKiB(plugin.Pid(), "RssFile");
    usage = plugin.Stop(60s);
  };
  if (options.stop_when_quiet) {
    double cpu_before = ProcCpuSeconds(plugin.Pid());
    std::int64_t accounted_before = -1;
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline && plugin.Alive()) {
      std::this_thread::sleep_for(1s);
      const double cpu = ProcCpuSeconds(plugin.Pid());
      const std::int64_t accounted = tally.Update();
      if (cpu - cpu_before < 0.02 && accounted == accounted_before) break;
      cpu_before = cpu;
      accounted_before = accounted;
    }
    resources_then_stop();  // the orderly stop sends the table before the process ends
    figures.accounted = tally.Update();
    figures.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  } else {
    WaitFor([&] { return (figures.accounted = tally.Update()) >= expected || !plugin.Alive(); }, timeout);
    figures.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    resources_then_stop();
    figures.accounted = tally.Update();
  }
  figures.delivered = tally.Delivered();
  if (usage) {
    figures.cpu_seconds = static_cast<double>(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) +
                          static_cast<double>(usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e6;
    // Only when /proc told nothing: a spawned child's maximum counts the memory of the parent it was
    // spawned from until it ran its program.
    if (figures.peak_kib == 0) figures.peak_kib = usage->ru_maxrss;
  }
  return figures;
}

}  // namespace quillon::bench
