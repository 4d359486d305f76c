// A harness for running the real plugin executable beside a recording agent: a private scratch
// directory with its own pipe directory and event store, child processes with deadlines, an agent
// that keeps every delivery byte for byte, and helpers to write events and send commands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/standin/event_store.h"
#include "platform/standin/event_xml.h"
#include "protocol/http.h"
#include "protocol/stream.h"
#include "transport/pipe.h"

extern char** environ;

namespace quillon::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

inline std::string PipeName(std::string_view name) {
  return std::string(R"(\\.\pipe\)") + std::string(name);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `condition` until it holds or `timeout` has passed; returns its last value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = 20ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
}

inline double SecondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// A directory of its own under /tmp (owner-only, as the pipe directory must be), removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/qe2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool Valid() const { return !path_.empty(); }
  const std::filesystem::path& Path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Points the pipes and the event store of this process, and of the programs it starts, into `dir`:
// a "pipes" directory of its own (owner-only, as the pipe directory must be) and "eventlog.db";
// times are read in UTC. Returns the pipe directory.
inline std::filesystem::path UsePipesAndStoreIn(const ScratchDir& dir) {
  std::filesystem::path pipes = dir.Path() / "pipes";
  std::filesystem::create_directory(pipes);
  std::filesystem::permissions(pipes, std::filesystem::perms::owner_all);
  ::setenv("QUILLON_PIPE_DIR", pipes.c_str(), 1);
  ::setenv("QUILLON_EVENTLOG_DB", dir.File("eventlog.db").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return pipes;
}

// A child process started with posix_spawn, its standard output and error sent to files.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
  }

  // Starts `argv` (argv[0] is the executable) in `cwd`. Returns false when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
             const std::string& out_path, const std::string& err_path) {
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    started_ = std::chrono::steady_clock::now();
    return true;
  }

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !status_; }
  SteadyTime StartedAt() const { return started_; }
  SteadyTime EndedAt() const { return ended_; }

  bool Signal(int signal_number) const { return Running() && ::kill(pid_, signal_number) == 0; }

  // The exit status (or -signal for a killed process) once it has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    WaitUntil(
        [this] {
          int status = 0;
          const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage_);
          if (done != pid_) return false;
          ended_ = std::chrono::steady_clock::now();
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        },
        timeout, 10ms);
    return status_;
  }

  // Resource use of the ended child (CPU times, peak resident set in KiB).
  const struct rusage& Usage() const { return usage_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  struct rusage usage_ {};
  SteadyTime started_{};
  SteadyTime ended_{};
};

// Runs a tool to its end; returns its exit status and standard output.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
inline ToolRun RunTool(const std::vector<std::string>& argv, const ScratchDir& dir,
                       std::chrono::milliseconds timeout = 20s) {
  static std::atomic<int> sequence{0};
  const int n = ++sequence;
  const std::string out = dir.File("tool-" + std::to_string(n) + ".out");
  const std::string err = dir.File("tool-" + std::to_string(n) + ".err");
  ToolRun run;
  ChildProcess child;
  if (!child.Start(argv, dir.Path(), out, err)) return run;
  run.status = child.Wait(timeout).value_or(-1000);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// One request the agent received.
struct Delivery {
  std::string raw;   // the request bytes as they came off the pipe
  std::string path;  // request target
  protocol::Headers headers;
  std::string body;
  SteadyTime at;  // when it was read completely
  int answered = 0;

  // The events of the body: one for an object, each element for an array.
  std::vector<Json> Events() const {
    Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) return {parsed};
    if (parsed.is_array()) return std::vector<Json>(parsed.begin(), parsed.end());
    return {};
  }
};

// Plays the agent on its pipe: keeps every request and answers with a status that tests may change.
class RecordingAgent {
 public:
  explicit RecordingAgent(std::string pipe) : pipe_(std::move(pipe)) {
    auto listener = transport::GetPipeServer().CreatePipe(pipe_, nullptr);
    if (!listener) {
      error_ = listener.error().Text();
      return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingAgent() { Stop(); }
  RecordingAgent(const RecordingAgent&) = delete;
  RecordingAgent& operator=(const RecordingAgent&) = delete;

  bool Listening() const { return listener_ != nullptr; }
  const std::string& Error() const { return error_; }
  void SetStatus(int status) { status_ = status; }

  void Stop() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Delivery> Deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  // The requests from the `first`-th on: a caller that polls takes only what is new.
  std::vector<Delivery> DeliveriesFrom(std::size_t first) const {
    std::lock_guard lock(mutex_);
    if (first >= deliveries_.size()) return {};
    return std::vector<Delivery>(deliveries_.begin() + static_cast<std::ptrdiff_t>(first), deliveries_.end());
  }

  // Every event received so far, in order of arrival.
  std::vector<Json> Events() const {
    std::vector<Json> all;
    for (const Delivery& delivery : Deliveries()) {
      for (Json& event : delivery.Events()) all.push_back(std::move(event));
    }
    return all;
  }

  // The events received so far, each counted with the repeats folded into it.
  std::int64_t AccountedEvents() const {
    std::int64_t total = 0;
    for (const Json& event : Events()) total += 1 + event.value("duplications", std::int64_t{0});
    return total;
  }

  // Waits until at least `count` requests have arrived.
  bool AwaitDeliveries(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
  }

  bool AwaitAccounted(std::int64_t count, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return AccountedEvents() >= count; }, timeout);
  }

 private:
  // Keeps a copy of every byte read from the connection.
  class TeeReader final : public protocol::Reader {
   public:
    TeeReader(protocol::Reader& inner, std::string& copy) : inner_(inner), copy_(copy) {}
    Result<std::size_t> Read(std::span<char> buffer) override {
      auto read = inner_.Read(buffer);
      if (read) copy_.append(buffer.data(), *read);
      return read;
    }

   private:
    protocol::Reader& inner_;
    std::string& copy_;
  };

  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) {
        if (transport::IsListenerClosed(conn.error())) return;
        continue;
      }
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + 30s);
      Delivery delivery;
      TeeReader tee(**conn, delivery.raw);
      auto request = protocol::ReadRequest(tee);
      if (!request) {
        (void)(*conn)->Close();
        continue;
      }
      delivery.path = request->Path;
      delivery.headers = request->Headers;
      if (request->Body) delivery.body = protocol::ReadAll(*request->Body).value_or("");
      delivery.at = std::chrono::steady_clock::now();
      delivery.answered = status_.load();

      protocol::Response response;
      response.Status = delivery.answered;
      response.Headers.SetKeyValue("Content-Type", "application/json");
      response.Body = protocol::MakeBody(R"({"status":"OK"})");
      (void)protocol::responseSerializeRaw(response, **conn);
      (void)(*conn)->Close();
      {
        std::lock_guard lock(mutex_);
        deliveries_.push_back(std::move(delivery));
      }
      arrived_.notify_all();
    }
  }

  std::string pipe_;
  std::string error_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread thread_;
  std::atomic<int> status_{200};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Delivery> deliveries_;
};

// One event to put into the store.
struct EventSpec {
  std::string channel = "Application";
  std::string provider = "QuillonE2E";
  std::uint32_t event_id = 4101;
  std::uint8_t level = 4;  // Information
  std::string message;     // written as an unnamed EventData item
  std::int64_t time_ns = 0;
  std::string computer = "e2e-host";
};

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-16T10:37:12.25Z" for a UTC time: the fraction without trailing zeros, none when whole.
inline std::string Rfc3339Utc(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::int64_t fraction = ns % 1'000'000'000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string result = text;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string frac = digits;
    while (frac.back() == '0') frac.pop_back();
    result += "." + frac;
  }
  return result + "Z";
}

// Appends events to the store at `db` in one transaction; returns their record numbers.
inline std::vector<std::uint64_t> WriteEvents(const std::filesystem::path& db,
                                              const std::vector<EventSpec>& events) {
  auto store = platform::standin::EventStore::Open(db);
  if (!store) return {};
  std::vector<platform::standin::EventDocument> documents;
  for (const EventSpec& wanted : events) {
    platform::standin::EventFields fields;
    fields.channel = wanted.channel;
    fields.provider = wanted.provider;
    fields.event_id = wanted.event_id;
    fields.level = wanted.level;
    fields.keywords = 0x80000000000000;
    fields.time_created_ns = wanted.time_ns != 0 ? wanted.time_ns : NowNs();
    fields.computer = wanted.computer;
    if (!wanted.message.empty()) fields.data.emplace_back("", wanted.message);
    documents.push_back(platform::standin::EventDocument::Build(fields));
  }
  auto written = (*store)->Append(documents, platform::standin::AppendOptions{});
  return written ? *written : std::vector<std::uint64_t>{};
}

}  // namespace quillon::e2e
