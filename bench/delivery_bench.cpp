// One delivery as the plugin makes it (dial the agent's pipe, write a 600-byte request, read the
// answer, close) against a running `quillon-agent serve`, beside the same exchange done with raw
// socket calls and fixed bytes. Both report deliveries per second ("rate").
//
// Build quillon-agent first; it is found beside this program's build tree, or through the
// environment variable QUILLON_AGENT_BIN.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "protocol/http.h"
#include "transport/pipe.h"

extern char** environ;

namespace {

using namespace quillon;
using namespace std::chrono_literals;

const std::string kPipe = R"(\\.\pipe\BenchEventlogToCore)";

// The agent simulator, started once for the whole run and stopped at exit.
class AgentProcess {
 public:
  static AgentProcess& Get() {
    static AgentProcess agent;
    return agent;
  }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::string& SocketPath() const { return socket_path_; }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

 private:
  AgentProcess() {
    char directory[] = "/tmp/quillon-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
      error_ = "cannot make a pipe directory";
      return;
    }
    directory_ = directory;
    std::string pipes = directory_ + "/pipes";
    ::setenv("QUILLON_PIPE_DIR", pipes.c_str(), 1);
    socket_path_ = pipes + "/BenchEventlogToCore";

    std::string binary;
    if (const char* configured = std::getenv("QUILLON_AGENT_BIN")) {
      binary = configured;
    } else {
      binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                "tools/agent/quillon-agent")
                   .string();
    }
    if (!std::filesystem::exists(binary)) {
      error_ = "quillon-agent not found at " + binary + " (build it, or set QUILLON_AGENT_BIN)";
      return;
    }
    std::vector<std::string> argv = {binary, "serve", "--pipe", kPipe, "--out", "/dev/null"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      error_ = "cannot start quillon-agent";
      pid_ = -1;
      return;
    }
    // Wait until the agent listens.
    for (int attempt = 0; attempt < 500 && !ready_; ++attempt) {
      auto conn = transport::GetPipeClient().DialPipe(kPipe, 1s);
      if (conn) {
        (void)(*conn)->Close();
        ready_ = true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!ready_) error_ = "quillon-agent did not start listening";
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
  std::string directory_;
  std::string socket_path_;
};

// A delivery request of exactly 600 bytes on the wire.
protocol::Request DeliveryRequest() {
  protocol::Request request;
  request.Path = "/eventlog/data";
  request.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  request.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", "/eventLog");
  request.Headers.SetKeyValue("Orvane-Plugin-Persist-Data", "true");
  request.Headers.SetKeyValue("X-Request-Id", "0f8a2a5e-3c1b-4d7e-9a7f-2b1c3d4e5f60");
  request.Headers.SetKeyValues("Orvane-Plugin-Event-Id",
                               {"eventlog_event7036", "eventlog_event7036_fac17", "eventlog_event7036_sev4",
                                "eventlog_event7036_sev4_fac17"});
  std::string body =
      R"({"hostname":"HOST-01","source":"Service Control Manager","channel":"System","eventID":7036,"message":")";
  protocol::StringWriter probe;
  request.Body = protocol::MakeBody(body + "\"}");
  (void)protocol::WriteRequest(request, probe);
  std::size_t padding = 600 - probe.Text().size();
  request.Body = protocol::MakeBody(body + std::string(padding, 'm') + "\"}");
  return request;
}

std::string DeliveryBytes() {
  protocol::StringWriter bytes;
  (void)protocol::WriteRequest(DeliveryRequest(), bytes);
  return bytes.Text();
}

void BM_DeliveryThroughPipeAndProtocol(benchmark::State& state) {
  AgentProcess& agent = AgentProcess::Get();
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const protocol::Request prototype = DeliveryRequest();
  const std::string body = protocol::ReadAll(*DeliveryRequest().Body).value();
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto conn = transport::GetPipeClient().DialPipe(kPipe, 60s);
    if (!conn) {
      state.SkipWithError(conn.error().Text().c_str());
      break;
    }
    protocol::Request request = prototype;
    request.Body = protocol::MakeBody(body);
    protocol::clientHTTP client(**conn, **conn);
    auto sent = client.SendRequest(request);
    auto answer = sent ? client.ReceiveResponse() : Result<protocol::Response>(std::unexpected(sent.error()));
    (void)(*conn)->Close();
    if (!answer || answer->Status != 200) {
      state.SkipWithError("delivery failed");
      break;
    }
    answer_bytes = protocol::ReadAll(*answer->Body).value().size();
    benchmark::DoNotOptimize(answer_bytes);
  }
  state.counters["rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliveryThroughPipeAndProtocol)->UseRealTime();

void BM_DeliveryWithRawSocketCalls(benchmark::State& state) {
  AgentProcess& agent = AgentProcess::Get();
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const std::string request = DeliveryBytes();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, agent.SocketPath().c_str(), sizeof address.sun_path - 1);
  char answer[4096];
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("raw exchange failed");
      break;
    }
    answer_bytes = 0;
    ssize_t count;
    while ((count = ::read(fd, answer, sizeof answer)) > 0) answer_bytes += static_cast<std::size_t>(count);
    ::close(fd);
    benchmark::DoNotOptimize(answer_bytes);
  }
  state.counters["rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_DeliveryWithRawSocketCalls)->UseRealTime();

}  // namespace
