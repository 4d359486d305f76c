// The bytes we write and read, checked against HTTP implementations that are not ours: Python's
// http.server parses what SendRequest writes, and curl sends what ReceiveRequest reads.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/http.h"
#include "protocol/tests/fd_helpers.h"

namespace quillon::protocol {
namespace {

using testing::Child;

TEST(InteropTest, PythonHttpServerParsesOurRequest) {
  if (!testing::OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string socket_path = testing::TempSocketPath("python");
  Child server(
      {"python3", std::string(QUILLON_SOURCE_DIR) + "/protocol/tests/http_echo_server.py", socket_path});
  ASSERT_TRUE(server.Started());
  // Connecting has to wait for this line, because ConnectUnix fails while nothing listens on the
  // socket.
  ASSERT_EQ(server.ReadLine(), "ready");

  int fd = testing::ConnectUnix(socket_path);
  ASSERT_GE(fd, 0);
  // Held by pointer so that the test can close the descriptor before it waits for the server to
  // exit.
  auto connection_owner = std::make_unique<testing::FdStream>(fd);
  testing::FdStream& connection = *connection_owner;
  Request request;
  request.Path = "/eventlog/data?batch=1";
  request.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  request.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", "/eventLog");
  request.Headers.SetKeyValues("Orvane-Plugin-Event-Id", {"eventlog_event7036", "eventlog_event7036_sev4"});
  // The line break must arrive as two spaces; sent as is, it would end the header line early.
  request.Headers.SetKeyValue("x-lower-case", "kept\r\nas is");
  std::string body = R"({"eventID":7036,"message":"caf\u00e9 \u003c\u003e"})";
  request.Body = MakeBody(body);
  clientHTTP client(connection, connection);
  ASSERT_TRUE(client.SendRequest(request));

  auto answer = client.ReceiveResponse();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Status, 200);
  EXPECT_EQ(answer->TransactionID, "from-python");
  // The body can be read only once, so the parsed record is kept for all the checks below.
  auto seen = nlohmann::json::parse(ReadAll(*answer->Body).value());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/eventlog/data?batch=1");
  EXPECT_EQ(seen["version"], "HTTP/1.1");
  EXPECT_EQ(seen["body"], body);
  // json::array is needed because a plain list of string pairs would become an object, losing the
  // order and the repeated event id. Host is expected although the request sets none. The names
  // after Content-Length follow the map's byte order, which puts capitals before "x".
  nlohmann::json expected_headers = nlohmann::json::array({
      {"Host", ""},
      {"User-Agent", "longRunningPlugin"},
      {"Content-Length", std::to_string(body.size())},
      {"Orvane-Plugin-Broker-Path", "/eventLog"},
      {"Orvane-Plugin-Event-Id", "eventlog_event7036"},
      {"Orvane-Plugin-Event-Id", "eventlog_event7036_sev4"},
      {"x-lower-case", "kept  as is"},
  });
  EXPECT_EQ(seen["headers"], expected_headers);
  // The server also prints the record it answered with, so both copies must agree.
  EXPECT_EQ(nlohmann::json::parse(server.ReadLine()), seen);
  connection_owner.reset();  // the server keeps the connection alive until the client closes it
  EXPECT_EQ(server.Wait(), 0);
}

// The name appears only in failure messages; the extra arguments are added to curl's command line
// before the URL.
struct CurlCase {
  const char* name;
  std::vector<std::string> extra_arguments;
  std::string body;
};

TEST(InteropTest, CurlRequestsAreReadAndAnswered) {
  if (!testing::OnPath("curl")) GTEST_SKIP() << "curl is not installed";
  // Larger than the 4096-byte read-ahead and the 16384-byte chunk of ReadAll, so this body needs
  // many reads.
  std::string big_body(100000, 'r');
  for (const CurlCase& c : std::vector<CurlCase>{
           {"content length", {}, "eyJpZCI6MX0="},
           {"chunked", {"-H", "Transfer-Encoding: chunked"}, big_body},
       }) {
    std::string socket_path = testing::TempSocketPath("curl");
    // Listening starts before curl does, so its connection can queue until the test accepts it.
    int listener = testing::ListenUnix(socket_path);
    ASSERT_GE(listener, 0);
    std::string body_file = socket_path + ".body";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(body_file, std::ios::binary) << c.body;

    // The -i option puts the status line and headers into the output, where the checks below look
    // for them. The header names are lower case on purpose.
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-i",
                                     "--unix-socket",
                                     socket_path,
                                     "-H",
                                     "orvane-plugin-task-input: e30=",
                                     "-H",
                                     "x-request-id: from-curl",
                                     "--data-binary",
                                     "@" + body_file};
    argv.insert(argv.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    argv.push_back("http://localhost/eventlog/add_rule?source=curl");
    Child curl(argv);
    ASSERT_TRUE(curl.Started());

    int fd = testing::AcceptWithin(listener, 20000);
    ASSERT_GE(fd, 0) << c.name;
    {
      testing::FdStream connection(fd);
      serverHTTP server(connection, connection);
      // The test builds its answer itself, so the route is there to be matched. It has no query,
      // while the received Path keeps "?source=curl".
      server.RegisterRoutes(
          {{"/eventlog/add_rule", [](Request&) -> Result<Response> { return Response{}; }}});
      auto request = server.ReceiveRequest();
      ASSERT_TRUE(request) << c.name << ": " << request.error().Text();
      EXPECT_EQ(request->Path, "/eventlog/add_rule?source=curl");
      ASSERT_TRUE(request->Route.has_value());
      // Headers compares names exactly, so finding these shows that receiving changed the
      // lower-case names curl sent.
      EXPECT_EQ(request->Headers.GetKeyValue("Orvane-Plugin-Task-Input"), "e30=");
      EXPECT_EQ(request->Headers.GetKeyValue("X-Request-Id"), "from-curl");
      EXPECT_TRUE(request->TransactionID.empty());
      EXPECT_EQ(ReadAll(*request->Body).value(), c.body) << c.name;

      Response response;
      response.Headers.SetKeyValue("Content-Type", "text/json");
      response.Body = MakeBody("RULE ADDED");
      ASSERT_TRUE(server.SendResponse(response));
    }  // closing the connection ends the answer's body
    // Output is drained before the wait, since a child blocked on a full pipe would never exit.
    std::string output = curl.ReadAllOutput();
    EXPECT_EQ(curl.Wait(), 0) << c.name;
    EXPECT_EQ(output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << output;
    // The response has no TransactionID, and the header is still written with an empty value.
    EXPECT_NE(output.find("\r\nX-Request-Id: \r\n"), std::string::npos) << output;
    // The 14 bytes are two line ends (4) plus "RULE ADDED" (10), so nothing may follow the body.
    EXPECT_EQ(output.substr(output.size() - 14), "\r\n\r\nRULE ADDED") << output;
    ::close(listener);
    ::unlink(socket_path.c_str());
    ::unlink(body_file.c_str());
  }
}

}  // namespace
}  // namespace quillon::protocol
