/*
 * Checks how serverHTTP picks a route for a received request and writes the answer back. Routes
 * are added with RegisterRoutes, then ReceiveRequest parses the message and fills in Route and
 * PathParams; the caller invokes the handler and passes its response to SendResponse. RouteProbe
 * runs the steps up to the handler on a fresh server and identifies the matching route by its
 * answer. Having no match is a normal result with an empty Route, not an error.
 */
#include <gtest/gtest.h>

#include "protocol/http.h"
#include "protocol/tests/test_streams.h"

namespace quillon::protocol {
namespace {

// Runs one request through a server adapter with `routes` registered and returns which route
// (by the body its handler answers) matched, or "none".
class RouteProbe {
 public:
  // Each inner list becomes one RegisterRoutes call, so tests can check how later calls add to
  // earlier ones.
  explicit RouteProbe(std::vector<std::vector<std::string>> registrations)
      : registrations_(std::move(registrations)) {}

  std::string Match(const std::string& target, const std::string& header_name = "Content-Length") {
    MemoryReader in("POST " + target + " HTTP/1.1\r\n" + header_name + ": 0\r\n\r\n");
    StringWriter out;
    serverHTTP server(in, out);
    // Counts on across the groups, so a path registered twice gets two names: {{"/a", "/b"},
    // {"/b", "/c"}} yields /a#0, /b#1, /b#2 and /c#3.
    int counter = 0;
    for (const auto& group : registrations_) {
      std::vector<Route> routes;
      for (const std::string& path : group) {
        std::string name = path + "#" + std::to_string(counter++);
        // The name is captured by value because the handler runs after this loop variable is gone.
        routes.push_back({path, [name](Request&) -> Result<Response> {
                            Response response;
                            response.Body = MakeBody(name);
                            return response;
                          }});
      }
      server.RegisterRoutes(std::move(routes));
    }
    auto request = server.ReceiveRequest();
    if (!request) return "error: " + request.error().Text();
    // Stored before the route check, so a request without a match replaces the parameters of the
    // previous call. A receive error returns earlier and leaves them as they were.
    last_params = request->PathParams;
    if (!request->Route) return "none";
    // The result is used unchecked because the handlers built above always return a response.
    auto response = request->Route->Handle(*request);
    return ReadAll(*response->Body).value();
  }

  std::map<std::string, std::string> last_params;

 private:
  std::vector<std::vector<std::string>> registrations_;
};

TEST(RouterTest, ExactPathMatchOnTheDecodedPath) {
  RouteProbe probe(
      {{"/eventlog/shutdown", "/eventlog/config/refresh", "/eventlog/add_rule", "/eventlog/delete_rule"}});
  struct Case {
    std::string target;
    std::string matched;
  };
  for (const Case& c : std::vector<Case>{
           {"/eventlog/shutdown", "/eventlog/shutdown#0"},
           {"/eventlog/config/refresh", "/eventlog/config/refresh#1"},
           {"/eventlog/delete_rule", "/eventlog/delete_rule#3"},
           {"/eventlog/shutdown/", "none"},                       // a trailing "/" makes a difference
           {"/eventlog/shutdown?now=1", "/eventlog/shutdown#0"},  // the query is ignored
           {"/eventlog/add%5Frule", "/eventlog/add_rule#2"},      // decoded before matching
           {"/Eventlog/shutdown", "none"},                        // case matters
           {"/eventlog//shutdown", "none"},                       // no path cleaning
           {"/eventlog/config/../shutdown", "none"},
           {"http://agent/eventlog/shutdown?x", "/eventlog/shutdown#0"},
           {"*", "none"},
       }) {
    EXPECT_EQ(probe.Match(c.target), c.matched) << c.target;
  }
}

TEST(RouterTest, ReceivedPathKeepsTheQuery) {
  MemoryReader in("POST /eventlog/shutdown?x=1 HTTP/1.1\r\n\r\n");
  StringWriter out;
  serverHTTP server(in, out);
  server.RegisterRoutes({{"/eventlog/shutdown", [](Request&) -> Result<Response> { return Response{}; }}});
  auto request = server.ReceiveRequest();
  ASSERT_TRUE(request);
  // Path holds the target as received, query included, while Route->Path is the path as
  // registered. Code that needs to know which route was hit should look at the latter.
  EXPECT_EQ(request->Path, "/eventlog/shutdown?x=1");
  ASSERT_TRUE(request->Route.has_value());
  EXPECT_EQ(request->Route->Path, "/eventlog/shutdown");
}

TEST(RouterTest, LaterRegistrationsAreAppendedAndTheFirstMatchWins) {
  RouteProbe probe({{"/a", "/b"}, {"/b", "/c"}});
  // "/b" is in both groups, and #1 rather than #2 shows that registration order decides.
  EXPECT_EQ(probe.Match("/b"), "/b#1");
  EXPECT_EQ(probe.Match("/c"), "/c#3");
  EXPECT_EQ(probe.Match("/a"), "/a#0");
}

TEST(RouterTest, MalformedRoutePathsNeverMatch) {
  // A path without a leading '/', an empty one, and segments with unpaired braces or braces around
  // only part of the segment are accepted at registration but never match, not even their own
  // literal text. They don't disturb the valid pattern after them, which keeps number 5.
  RouteProbe probe({{"eventlog", "", "/x/{open", "/y/}", "/z/a{b}", "/{id}/v"}});
  EXPECT_EQ(probe.Match("/eventlog"), "none");
  EXPECT_EQ(probe.Match("/x/{open"), "none");
  EXPECT_EQ(probe.Match("/y/}"), "none");
  EXPECT_EQ(probe.Match("/z/a{b}"), "none");
  EXPECT_EQ(probe.Match("/7/v"), "/{id}/v#5");
  EXPECT_EQ(probe.last_params, (std::map<std::string, std::string>{{"id", "7"}}));
  // A parameter needs at least one character, so the empty segment in "//v" does not fill {id}.
  EXPECT_EQ(probe.Match("//v"), "none");
}

TEST(RouterTest, WithoutRoutesNothingMatches) {
  MemoryReader in("POST /eventlog/shutdown HTTP/1.1\r\n\r\n");
  StringWriter out;
  serverHTTP server(in, out);
  auto request = server.ReceiveRequest();
  ASSERT_TRUE(request);
  // Receiving succeeds without a match, so callers must test Route before they use it.
  EXPECT_FALSE(request->Route.has_value());
  EXPECT_TRUE(request->PathParams.empty());
}

TEST(RouterTest, LowerCaseHeaderFoundUnderCanonicalName) {
  MemoryReader in("POST /eventlog/add_rule HTTP/1.1\r\norvane-plugin-task-input: e30=\r\n\r\n");
  StringWriter out;
  serverHTTP server(in, out);
  auto request = server.ReceiveRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Headers.GetKeyValue("Orvane-Plugin-Task-Input"), "e30=");
  // Has does not fold case: after reading, a header is found under its canonical spelling alone.
  EXPECT_FALSE(request->Headers.Has("orvane-plugin-task-input"));
}

TEST(RouterTest, ServerAdapterWritesTheAnswerToItsStream) {
  MemoryReader in("POST /eventlog/config/refresh HTTP/1.1\r\nX-Request-Id: from-agent\r\n\r\n");
  StringWriter out;
  serverHTTP server(in, out);
  auto request = server.ReceiveRequest();
  ASSERT_TRUE(request);
  Response response;
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Body = MakeBody("RELOADED");
  // The request's X-Request-Id stays in its headers, so "from-agent" is not echoed and the answer
  // carries an empty id. A caller that wants it returned has to copy the header into
  // TransactionID.
  response.TransactionID = request->TransactionID;  // empty on received requests
  ASSERT_TRUE(server.SendResponse(response));
  EXPECT_EQ(
      out.Text(),
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nRELOADED");
}

}  // namespace
}  // namespace quillon::protocol
