// The agent's side of both pipes, for demos, tests and operators: a server that takes deliveries and
// a client that sends commands to the plugin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "protocol/http.h"
#include "support/error.h"
#include "transport/pipe.h"

namespace quillon::tools {

struct ServeOptions {
  protocol::ResponseStatus status = 200;  // answer to every delivery
  std::chrono::milliseconds delay{0};     // wait before answering
  bool with_headers = false;              // print the request's path and headers with each event
  std::uint64_t max_requests = 0;         // stop after this many requests; 0 = never
};

struct Counters {
  std::atomic<std::uint64_t> requests{0};  // requests read completely
  std::atomic<std::uint64_t> events{0};    // events printed
  std::atomic<std::uint64_t> invalid{0};   // requests whose body is not an event or a list of events
  std::atomic<std::uint64_t> errors{0};    // connections that failed before an answer was written
  std::string Json() const;
};

// Serves deliveries: one request per connection, one JSON line per event on `out`, then the answer.
class DeliveryServer {
 public:
  DeliveryServer(ServeOptions options, std::ostream& out) : options_(options), out_(out) {}
  // Accepts until the listener is closed or max_requests is reached.
  Status Run(transport::Listener& listener);
  // Handles one connection.
  void ServeConnection(transport::Conn& conn);
  const Counters& Stats() const { return counters_; }

 private:
  void Print(const protocol::Request& request, const std::string& body);

  ServeOptions options_;
  std::ostream& out_;
  std::mutex out_mutex_;
  Counters counters_;
};

// The plugin's command paths (as configured customarily).
struct CommandPaths {
  std::string shutdown = "/eventlog/shutdown";
  std::string reload = "/eventlog/config/refresh";
  std::string add_rule = "/eventlog/add_rule";
  std::string delete_rule = "/eventlog/delete_rule";
};

// A command request: "shutdown", "reload", "add-rule" or "delete-rule" (with the rule's JSON text,
// sent Base64-encoded in the task-input header, or in the body when `rule_in_body`).
Result<protocol::Request> CommandRequest(const std::string& command, const std::string& rule_json,
                                         const CommandPaths& paths, bool rule_in_body);

// Reads a rule file and checks that it holds one JSON object.
Result<std::string> ReadRuleFile(const std::string& path);

// Dials `pipe`, sends `request` and reads the answer.
Result<protocol::Response> SendCommand(const std::string& pipe, const protocol::Request& request,
                                       std::chrono::milliseconds timeout);

// Dials `pipe`, writes `bytes` as they are and reads the answer.
Result<protocol::Response> SendRaw(const std::string& pipe, const std::string& bytes,
                                   std::chrono::milliseconds timeout);

// The answer as printed: "HTTP <status> <reason>", one "Name: value" line per header value, a blank
// line and the body.
std::string FormatAnswer(protocol::Response& response);

}  // namespace quillon::tools
