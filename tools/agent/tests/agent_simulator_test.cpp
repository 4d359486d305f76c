/*
 * Exercises both directions of the agent simulator over real pipe connections inside one process.
 * For deliveries, a test acts as the plugin's client while a DeliveryServer answers on another
 * thread and writes its JSON lines into a string stream that the test compares. For commands, the
 * tests inspect the built requests, then send one to a small hand-written plugin and check both
 * what it received and how the answer is formatted. The fixture gives every test its own pipe
 * directory through an environment variable, so the fixed pipe names do not meet those of other
 * runs.
 */
#include "tools/agent/agent_simulator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/base64.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AgentSimulatorTest : public ::testing::Test {
 protected:
  // The variable must be set before a test creates or dials a pipe. The assertion returns from
  // SetUp on failure, so an empty result is not dereferenced.
  void SetUp() override {
    auto root =
        MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-agent-test-").string());
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    SetEnvironmentValue("QUILLON_PIPE_DIR", root_ + "/pipes");
  }
  void TearDown() override {
    UnsetEnvironmentValue("QUILLON_PIPE_DIR");
    quillon::testing::RemoveTree(root_);
  }

  // Delivers `body` with `headers` to a DeliveryServer and returns the answer.
  protocol::Response Deliver(DeliveryServer& server, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    // The listener is created before the serving thread starts and before the dial, so the client
    // has something to connect to.
    const std::string pipe = R"(\\.\pipe\EventlogToCore)";
    auto listener = transport::GetPipeServer().CreatePipe(pipe, nullptr);
    EXPECT_TRUE(listener);
    // The lambda holds references to this function's locals and to the server, so the thread has
    // to be finished before the function returns; serving.get() sees to that. It takes a single
    // connection, which is why each delivery opens its own listener.
    auto serving = std::async(std::launch::async, [&] {
      auto conn = (*listener)->Accept();
      if (conn) server.ServeConnection(**conn);
    });
    auto conn = transport::GetPipeClient().DialPipe(pipe, 5s);
    EXPECT_TRUE(conn);
    protocol::Request request;
    request.Path = "/eventlog/data";
    // Headers are added rather than set, so a name given twice reaches the server twice.
    for (const auto& [name, value] : headers) request.Headers.AddKeyValue(name, value);
    request.Body = protocol::MakeBody(body);
    protocol::clientHTTP client(**conn, **conn);
    EXPECT_TRUE(client.SendRequest(request));
    // The answer is read before the serving side is awaited: a Windows pipe holds little, and the
    // server's write of it waits for this reader.
    auto answer = client.ReceiveResponse();
    serving.get();
    EXPECT_TRUE(answer) << answer.error().Text();
    // After a failed exchange the caller gets an empty response, so its own expectations fail
    // without reading a missing value.
    return answer ? std::move(*answer) : protocol::Response{};
  }

  std::string root_;
};

// The event id header is sent twice on purpose. Header values are expected as arrays in the order
// they were sent, and a name with a single value is still an array of one.
TEST_F(AgentSimulatorTest, PrintsOneLinePerEventWithHeadersOnRequest) {
  std::stringstream out;
  ServeOptions options;
  options.with_headers = true;
  DeliveryServer server(options, out);
  auto answer = Deliver(server, R"({"eventID":7036,"message":"started"})",
                        {{"User-Agent", "longRunningPlugin"},
                         {"Orvane-Plugin-Event-Id", "eventlog_event7036"},
                         {"Orvane-Plugin-Event-Id", "eventlog_event7036_fac17"},
                         {"X-Request-Id", "req-1"}});
  EXPECT_EQ(answer.Status, 200);
  // The request's X-Request-Id comes back as the answer's transaction id.
  EXPECT_EQ(answer.TransactionID, "req-1");

  json line = json::parse(out.str());
  EXPECT_EQ(line["path"], "/eventlog/data");
  EXPECT_EQ(line["event"], json::parse(R"({"eventID":7036,"message":"started"})"));
  EXPECT_EQ(line["headers"]["Orvane-Plugin-Event-Id"],
            json::array({"eventlog_event7036", "eventlog_event7036_fac17"}));
  EXPECT_EQ(line["headers"]["User-Agent"], json::array({"longRunningPlugin"}));
  EXPECT_EQ(server.Stats().requests, 1u);
  EXPECT_EQ(server.Stats().events, 1u);
}

// The status to answer with does not affect what is printed: the batch is answered with 500 and
// still gives its two lines. Both deliveries share one server, so the counts add up to two
// requests, two events and one invalid body, and the invalid body does not count as an error.
TEST_F(AgentSimulatorTest, BatchesGiveOneLineEachAndOtherBodiesAreFlagged) {
  std::stringstream out;
  ServeOptions options;
  options.status = 500;
  DeliveryServer server(options, out);
  auto answer = Deliver(server, R"([{"eventID":1},{"eventID":2}])", {});
  EXPECT_EQ(answer.Status, 500);
  (void)Deliver(server, "not json", {});
  EXPECT_EQ(out.str(), "{\"eventID\":1}\n{\"eventID\":2}\n{\"invalid\":\"not json\"}\n");
  EXPECT_EQ(server.Stats().Json(), R"({"errors":0,"events":2,"invalid":1,"requests":2})");
}

TEST_F(AgentSimulatorTest, CommandsCarryTheRuleInBase64) {
  const std::string rule = R"({"channel":"System","eventIds":[7036]})";
  auto in_header = CommandRequest("add-rule", rule, CommandPaths{}, false);
  ASSERT_TRUE(in_header);
  EXPECT_EQ(in_header->Path, "/eventlog/add_rule");
  EXPECT_EQ(DecodeBase64(in_header->Headers.GetKeyValue("Orvane-Plugin-Task-Input")).value(), rule);
  // With the rule in the header there is no body object at all, not an empty one.
  EXPECT_EQ(in_header->Body, nullptr);

  auto in_body = CommandRequest("delete-rule", rule, CommandPaths{}, true);
  ASSERT_TRUE(in_body);
  EXPECT_EQ(in_body->Path, "/eventlog/delete_rule");
  EXPECT_FALSE(in_body->Headers.Has("Orvane-Plugin-Task-Input"));
  EXPECT_EQ(DecodeBase64(protocol::ReadAll(*in_body->Body).value()).value(), rule);

  EXPECT_EQ(CommandRequest("shutdown", "", CommandPaths{}, false)->Path, "/eventlog/shutdown");
  EXPECT_EQ(CommandRequest("reload", "", CommandPaths{}, false)->Path, "/eventlog/config/refresh");
  EXPECT_FALSE(CommandRequest("restart", "", CommandPaths{}, false));
}

TEST_F(AgentSimulatorTest, BadRuleFilesAndMissingPipesGiveClearErrors) {
  std::string missing = root_ + "/missing.json";
  std::string broken = root_ + "/broken.json";
  std::string list = root_ + "/list.json";
  // The temporary stream is destroyed at the end of the statement, which closes the file, so its
  // content is complete before ReadRuleFile opens it.
  std::ofstream(broken) << "{\"channel\":";
  std::ofstream(list) << "[1,2]";
  EXPECT_EQ(ReadRuleFile(missing).error().Text(), "bad rule file " + missing + ": cannot be opened");
  EXPECT_EQ(ReadRuleFile(broken).error().Text(), "bad rule file " + broken + ": not valid JSON");
  EXPECT_EQ(ReadRuleFile(list).error().Text(), "bad rule file " + list + ": a rule is a JSON object");

  auto request = CommandRequest("reload", "", CommandPaths{}, false);
  // Nothing listens in this test's own pipe directory, so the call has to fail. Below, only the
  // start of the message is compared, which leaves the wording of the reason open.
  auto answer = SendCommand(R"(\\.\pipe\CoreToEventlog)", *request, 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Text().starts_with(R"(open \\.\pipe\CoreToEventlog: )"))
      << answer.error().Text();
}

TEST_F(AgentSimulatorTest, SendCommandPrintsThePluginsAnswer) {
  const std::string pipe = R"(\\.\pipe\CoreToEventlog)";
  auto listener = transport::GetPipeServer().CreatePipe(pipe, nullptr);
  ASSERT_TRUE(listener);
  // The return type is spelled out because the lambda returns both a literal and strings. The
  // thread hands what it received back through the future, and the test compares it after the
  // exchange.
  auto plugin = std::async(std::launch::async, [&]() -> std::string {
    auto conn = (*listener)->Accept();
    if (!conn) return "accept failed";
    protocol::serverHTTP server(**conn, **conn);
    auto request = server.ReceiveRequest();
    if (!request) return request.error().Text();
    // Neither a status nor a transaction id is set here, which is why the formatted answer below
    // shows 200 OK and an empty X-Request-Id.
    protocol::Response response;
    response.Headers.SetKeyValue("Content-Type", "text/json");
    response.Body = protocol::MakeBody("RELOADED");
    (void)server.SendResponse(response);
    (void)(*conn)->Close();
    return request->Path + " " + request->Headers.GetKeyValue("User-Agent");
  });
  auto answer = SendCommand(pipe, *CommandRequest("reload", "", CommandPaths{}, false), 5s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(plugin.get(), "/eventlog/config/refresh quillon-agent");
  EXPECT_EQ(FormatAnswer(*answer),
            "HTTP 200 OK\nConnection: close\nContent-Type: text/json\nX-Request-Id: \n\nRELOADED");
}

}  // namespace
}  // namespace quillon::tools
