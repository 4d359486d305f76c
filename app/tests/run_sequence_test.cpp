/*
 * Exercises the command pipe of a run: how it is created, what happens when its name is taken, and
 * how it is served and released. The first three tests call connectAgentToPluginPipe directly and
 * follow the failure to the error stream, the recorded exit status, the log and, if one listens,
 * the agent. The last runs the whole RunSequence on a second thread and stops it by cancellation.
 * RunLinks is where the tests replace exits, outputs and pipes with recorders. Apart from the
 * recording server, the pipes are real and have fixed names, so another holder of those names
 * disturbs the results.
 */
#include "app/run_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "app/tests/app_test_util.h"
#include "protocol/http.h"
#include "tools/agent/agent_simulator.h"
#ifndef _WIN32
#include "transport/posix/pipe_names.h"
#endif

namespace quillon::app {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScratchDirectory;

constexpr const char* kServerPipe = R"(\\.\pipe\CoreToEventlog)";
constexpr const char* kClientPipe = R"(\\.\pipe\EventlogToCore)";

// The two pipe names are set outright, so the tests do not depend on the defaults of
// StartupSettings; the other fields keep theirs.
StartupSettings TestSettings() {
  StartupSettings settings;
  settings.serverPipe = kServerPipe;
  settings.clientPipe = kClientPipe;
  return settings;
}

// A logger writing into the scratch directory.
class TestLog {
 public:
  // Logs from debug level upwards, so that no message a test looks for is filtered out. path_ is
  // declared before registry_ and is therefore ready when the configuration is filled.
  explicit TestLog(const ScratchDirectory& dir) : path_(dir.File("q.log")) {
    logging::Config config;
    config.FileName = path_;
    config.ServiceName = "QUILLON";
    config.LogLevel = logging::kDebug;
    config.Destination = logging::kFile;
    EXPECT_FALSE(registry_.Create(config).error);
  }
  // The reference leads into registry_, so the TestLog has to outlive whatever is given the log.
  logging::Log& Log() { return registry_.Get(); }
  // Reads the file anew on each call and so shows what has been written up to that moment.
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  logging::Registry registry_;
};

// Records the settings a pipe is created with and fails like a taken name.
class RecordingServerPipe final : public transport::ServerPipe {
 public:
  Result<std::unique_ptr<transport::Listener>> CreatePipe(std::string_view name,
                                                          const transport::PipeConfig* settings) override {
    names.emplace_back(name);
    descriptors.push_back(settings != nullptr ? settings->SecurityDescriptor : "<none>");
    return Fail("open " + std::string(name) + ": address already in use");
  }
  std::vector<std::string> names;
  std::vector<std::string> descriptors;
};

TEST(RunSequenceTest, TheCommandPipeIsSystemOnlyExactlyWhenTheConfigurationAsksForIt) {
  ScratchDirectory dir;
  TestLog log(dir);
  const struct {
    bool enable;
    // The descriptor is in the Windows security descriptor language: a protected access list with
    // a single entry that grants full access to the local system account.
    std::string descriptor;
  } cases[] = {{false, ""}, {true, "D:P(A;OICI;GA;;;SY)"}};
  for (const auto& c : cases) {
    RecordingServerPipe servers;
    std::ostringstream err;
    std::vector<int> statuses;
    RunLinks links;
    links.server_pipes = &servers;
    links.err = &err;
    // Returns to the caller, so connectAgentToPluginPipe must still come back with an error after
    // asking for the exit.
    links.exit = [&](int status) { statuses.push_back(status); };
    config::QuillonConfig config;
    config.EnableSecDescOnNamedPipe = c.enable;
    auto listener = connectAgentToPluginPipe(Context::Background(), log.Log(), config, TestSettings(), links);
    EXPECT_FALSE(listener.has_value());
    // One name in the list also shows that creation is tried once and not repeated.
    EXPECT_EQ(servers.names, std::vector<std::string>{kServerPipe});
    EXPECT_EQ(servers.descriptors, std::vector<std::string>{c.descriptor}) << c.enable;
    EXPECT_EQ(statuses, std::vector<int>{kExitServerPipeFailed});
  }
}

TEST(RunSequenceTest, ATakenCommandPipeIsReportedToTheAgentAndEndsWithStatusTwo) {
  ScratchDirectory dir;
  TestLog log(dir);
  // Holds the command pipe's name until the end of the test, which is what makes the creation
  // under test fail.
  auto taken = transport::GetPipeServer().CreatePipe(kServerPipe, nullptr);
  ASSERT_TRUE(taken) << taken.error().Text();
  // The agent's pipe must exist before the call under test, because the error report is sent
  // during that call.
  auto agent = transport::GetPipeServer().CreatePipe(kClientPipe, nullptr);
  ASSERT_TRUE(agent) << agent.error().Text();

  // The agent reads one request and accepts it.
  auto received = std::async(std::launch::async, [&]() -> Result<protocol::Request> {
    auto conn = (*agent)->Accept();
    if (!conn) return Fail(conn.error());
    auto request = protocol::ReadRequest(**conn);
    protocol::Response answer;
    // No status is set here, so the 200 in the log line checked at the end is the default of
    // Response.
    answer.Body = protocol::MakeBody("noted");
    (void)protocol::responseSerializeRaw(answer, **conn);
    (void)(*conn)->Close();
    return request;
  });

  std::ostringstream err;
  std::vector<int> statuses;
  RunLinks links;
  links.err = &err;
  links.exit = [&](int status) { statuses.push_back(status); };
  config::QuillonConfig config;
  // Errors travel to the same path as data; the broker path header, "/errors", is what tells them
  // apart.
  config.agentPath.data = "/eventlog/data";
  auto listener = connectAgentToPluginPipe(Context::Background(), log.Log(), config, TestSettings(), links);
  ASSERT_FALSE(listener.has_value());
  const std::string reason = listener.error().Text();
  EXPECT_NE(reason.find("address already in use"), std::string::npos) << reason;
  EXPECT_EQ(statuses, std::vector<int>{kExitServerPipeFailed});
  // Standard error also says where the socket is; the agent gets the error as it is.
  EXPECT_EQ(err.str(), reason + transport::PipeFolderNote() + "\n");

  // Bounds the wait for the agent's side, so that get() is called only on a finished result.
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  auto request = received.get();
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->Path, "/eventlog/data");
  EXPECT_EQ(request->Headers.GetKeyValue("Orvane-Plugin-Broker-Path"), "/errors");
  EXPECT_TRUE(request->Headers.GetKeyValues("Orvane-Plugin-Event-Id").empty());
  // The connection is closed by now, so the body has to be held by the request itself.
  auto body = protocol::ReadAll(*request->Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, reason);

  const std::string text = log.Text();
  EXPECT_NE(text.find("Error while creating pipe"), std::string::npos) << text;
  // "<nil>" stands in the place of the send error and means that sending succeeded.
  EXPECT_NE(text.find("sent error to agent: <nil>, got response: 200 noted"), std::string::npos) << text;
}

// Nobody listens on the client pipe here, so the report to the agent cannot be delivered. The exit
// status must not depend on that, and no line may claim that the error was sent.
TEST(RunSequenceTest, ATakenCommandPipeWithoutAnAgentStillEndsWithStatusTwo) {
  ScratchDirectory dir;
  TestLog log(dir);
  auto taken = transport::GetPipeServer().CreatePipe(kServerPipe, nullptr);
  ASSERT_TRUE(taken) << taken.error().Text();

  std::ostringstream err;
  std::vector<int> statuses;
  RunLinks links;
  links.err = &err;
  links.exit = [&](int status) { statuses.push_back(status); };
  auto listener = connectAgentToPluginPipe(Context::Background(), log.Log(), config::QuillonConfig{},
                                           TestSettings(), links);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(statuses, std::vector<int>{kExitServerPipeFailed});
  EXPECT_NE(err.str().find("address already in use"), std::string::npos) << err.str();
  EXPECT_EQ(log.Text().find("sent error to agent"), std::string::npos);
#ifndef _WIN32
  // Where to look for the socket that holds the name.
  auto folder = transport::posix::PipeDirectoryPath();
  ASSERT_TRUE(folder);
  EXPECT_NE(err.str().find("(pipe folder " + *folder + ")"), std::string::npos) << err.str();
  EXPECT_NE(log.Text().find("Error while creating pipe (pipe folder " + *folder + ")"), std::string::npos)
      << log.Text();
#endif
}

TEST(RunSequenceTest, ServesCommandsUntilCancelledAndThenReleasesThePipe) {
  ScratchDirectory dir;
  TestLog log(dir);
  const std::string config_path = dir.Write("cfg.json", R"({"pluginPath": {"shutdown": "/eventlog/shutdown",
      "reload": "/eventlog/config/refresh", "addRule": "/eventlog/add_rule",
      "deleteRule": "/eventlog/delete_rule"}, "agentPath": {"data": "/eventlog/data"}})");
  config::CurrentConfig current(
      config_path, [](std::string_view) { return std::nullopt; }, &log.Log());
  auto loaded = current.LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().Text();

  WaitGroup wait_group;
  // The run's context is derived from this one, so cancelling root also cancels the context that
  // carries the transaction id. The cancel function holds a copy of the pointer and keeps root
  // alive.
  const ContextPtr root = Context::Background()->WithCancel();
  // The wait group, the current configuration and the log are passed as plain pointers, so they
  // have to live until the run thread has been joined.
  RunState state{root->WithTransactionId("run-1"),
                 [root] { root->Cancel(); },
                 &wait_group,
                 *loaded,
                 &current,
                 &log.Log()};
  std::vector<int> statuses;
  RunLinks links;
  links.exit = [&](int status) { statuses.push_back(status); };
  links.processor.api_present = [] { return false; };
  // Atomic because the run increments it while this thread reads it.
  std::atomic<int> status_writes{0};
  links.agent.writeStatus = [&](SystemTime) {
    ++status_writes;
    return Ok();
  };

  std::thread run([&] { RunSequence(state, TestSettings(), links); });

  // The command pipe answers once it is up; an unknown path is refused with 404.
  Result<protocol::Response> answer = Fail("not tried");
  // The pipe comes up at some moment after the thread starts, so early attempts may fail. The
  // pauses add up to at most 200 x 25 ms = 5 s, besides the time spent in the attempts.
  for (int attempt = 0; attempt < 200; ++attempt) {
    answer = tools::SendRaw(kServerPipe, "GET /nowhere HTTP/1.1\r\nHost:\r\nContent-Length: 0\r\n\r\n", 5s);
    // Any well-formed answer ends the loop, a refusal too; the status is checked afterwards.
    if (answer) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Status, 404);
  EXPECT_EQ(answer->Headers.GetKeyValue("Orvane-Plugin-Error-Code"), "ErrInvalidPluginPath");

  // Cancellation alone ends the run: no further connection is needed to leave the pending accept.
  EXPECT_EQ(status_writes.load(), 0);
  state.cancel();
  // After the join nothing in the run thread touches statuses any more, so the vector can be read
  // without a lock.
  run.join();
  EXPECT_TRUE(statuses.empty());
  // The stop ends by recording the status, as the shutdown command does.
  EXPECT_EQ(status_writes.load(), 1);
  // Creating the same pipe again is the proof of release: it would fail as in the tests above if
  // the run still held the name.
  auto again = transport::GetPipeServer().CreatePipe(kServerPipe, nullptr);
  EXPECT_TRUE(again) << "the command pipe is still taken: " << again.error().Text();
  EXPECT_NE(log.Text().find("server listener has been closed"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quillon::app
