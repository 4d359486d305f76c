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

#include "bench/agent_process.h"
#include "protocol/http.h"
#include "transport/pipe.h"

// Sends the same request down two paths to one agent, so the difference between the rates is the
// cost of the pipe and HTTP client layers. DeliveryRequest builds the request; one benchmark
// passes it through those clients, the other sends the text DeliveryBytes makes from it over the
// Unix-domain socket behind the pipe. Each iteration opens and closes its own connection, so
// connection set-up counts in both rates. Whichever benchmark runs first starts the agent, and the
// other reuses it.
extern char** environ;

namespace {

using namespace quillon;
using namespace std::chrono_literals;

// Must match the name passed to AgentProcess::Get, since the agent listens on the pipe named in
// the first call.
const std::string kPipe = R"(\\.\pipe\BenchEventlogToCore)";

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
  // The probe measures the request with an empty message, and the padding fills the rest: a probe
  // of 480 bytes would get 120 letters. The probe must not exceed 600, because the subtraction is
  // unsigned. The unpadded body already has 104 bytes, so a decimal body length in the headers
  // keeps three digits after padding.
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
  bench::AgentProcess& agent = bench::AgentProcess::Get("BenchEventlogToCore");
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const protocol::Request prototype = DeliveryRequest();
  // Kept as a string so that each iteration can give its copy of the prototype a fresh, unread
  // body.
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
    // The connection is already closed here, so this relies on ReceiveResponse having taken in the
    // whole body.
    answer_bytes = protocol::ReadAll(*answer->Body).value().size();
    benchmark::DoNotOptimize(answer_bytes);
  }
  state.counters["rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Much of an exchange is spent waiting for the agent's process, which this thread's CPU time would
// leave out.
BENCHMARK(BM_DeliveryThroughPipeAndProtocol)->UseRealTime();

void BM_DeliveryWithRawSocketCalls(benchmark::State& state) {
  bench::AgentProcess& agent = bench::AgentProcess::Get("BenchEventlogToCore");
  if (!agent.Ready()) {
    state.SkipWithError(agent.Error().c_str());
    return;
  }
  const std::string request = DeliveryBytes();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the zeroed array holds keeps the path terminated.
  std::strncpy(address.sun_path, agent.SocketPath().c_str(), sizeof address.sun_path - 1);
  char answer[4096];
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A short send counts as a failure, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would end the program.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("raw exchange failed");
      break;
    }
    answer_bytes = 0;
    // The answer is not parsed: its end is the agent closing the connection, so that wait is timed
    // too.
    ssize_t count;
    while ((count = ::read(fd, answer, sizeof answer)) > 0) answer_bytes += static_cast<std::size_t>(count);
    ::close(fd);
    benchmark::DoNotOptimize(answer_bytes);
  }
  state.counters["rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  // Counts the whole answer with its status line and headers, unlike the body-only count in the
  // other benchmark.
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_DeliveryWithRawSocketCalls)->UseRealTime();

}  // namespace
