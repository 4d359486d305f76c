/*
 * Simulates the agent at both ends of the plugin's pipes: it accepts deliveries and prints their
 * events, and it dials the plugin to send commands. On the receiving side, Run handles connections
 * one after another, and each passes through reading, counting, printing and an optional delay
 * before it is answered. The counters are atomic and the output stream is guarded by a mutex. On
 * the sending side, CommandRequest builds a request from a command name, and SendCommand and
 * SendRaw share Exchange, which dials, writes, reads the answer and closes.
 */
#include "tools/agent/agent_simulator.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/base64.h"

namespace quillon::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kTaskInputHeader = "Orvane-Plugin-Task-Input";

}  // namespace

// Loads each counter separately, so a call made while a delivery is being served can mix values
// from before and after it. The JSON library sorts object keys, so "errors" comes first in the
// output.
std::string Counters::Json() const {
  return json{{"requests", requests.load()},
              {"events", events.load()},
              {"invalid", invalid.load()},
              {"errors", errors.load()}}
      .dump();
}

Status DeliveryServer::Run(transport::Listener& listener) {
  for (;;) {
    // Checked before Accept, so with a limit of 2 the call returns right after the second request
    // is served instead of blocking for a third. Connections that yield no request do not use up
    // the limit.
    if (options_.max_requests != 0 && counters_.requests.load() >= options_.max_requests) return Ok();
    auto conn = listener.Accept();
    if (!conn) {
      if (transport::IsListenerClosed(conn.error())) return Ok();
      return Fail(conn.error());
    }
    ServeConnection(**conn);
    (void)(*conn)->Close();
  }
}

void DeliveryServer::ServeConnection(transport::Conn& conn) {
  protocol::serverHTTP server(conn, conn);
  auto request = server.ReceiveRequest();
  if (!request) {
    // A peer that connects and leaves without a byte is not an error.
    if (!protocol::IsEndOfStream(request.error())) {
      ++counters_.errors;
      std::lock_guard lock(out_mutex_);
      out_ << json{{"error", request.error().Text()}}.dump() << std::endl;
    }
    return;
  }
  std::string body;
  if (request->Body) {
    auto read = protocol::ReadAll(*request->Body);
    if (read) body = std::move(*read);
  }
  ++counters_.requests;
  Print(*request, body);
  // The event lines are already out by now, so the delay holds back only the answer and, since Run
  // serves one connection at a time, the next delivery.
  if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);

  protocol::Response response;
  response.Status = options_.status;
  response.Headers.SetKeyValue("Content-Type", "application/json");
  response.TransactionID = request->Headers.GetKeyValue(protocol::kRequestIdHeader);
  // Every status other than 200 gets the FAILED body, including other 2xx codes.
  response.Body =
      protocol::MakeBody(options_.status == 200 ? R"({"status":"OK"})" : R"({"status":"FAILED"})");
  // The request was counted above, so a failed answer shows up in both requests and errors.
  if (!server.SendResponse(response)) ++counters_.errors;
}

void DeliveryServer::Print(const protocol::Request& request, const std::string& body) {
  // Without exceptions a parse failure yields a discarded value, neither object nor array, which
  // ends in the last branch below. An empty body takes that path too.
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::vector<json> events;
  if (parsed.is_object()) {
    events.push_back(std::move(parsed));
  } else if (parsed.is_array() && !parsed.empty() &&
             std::all_of(parsed.begin(), parsed.end(), [](const json& e) { return e.is_object(); })) {
    for (auto& event : parsed) events.push_back(std::move(event));
  } else {
    // One element that is not an object rejects the whole list: [{"a":1},2] adds 1 to invalid and
    // prints a single line holding the raw body. An empty list is treated the same way.
    ++counters_.invalid;
    events.push_back(json{{"invalid", body}});
  }
  json headers = json::object();
  if (options_.with_headers) {
    for (const auto& [name, values] : request.Headers) headers[name] = values;
  }
  // Held across the loop so that the lines of one delivery stay together.
  std::lock_guard lock(out_mutex_);
  for (json& event : events) {
    if (!event.contains("invalid")) ++counters_.events;
    if (options_.with_headers) {
      out_ << json{{"path", request.Path}, {"headers", headers}, {"event", event}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
    } else {
      // The replace handler matters for rejected bodies, which can hold invalid UTF-8; the default
      // handler would throw on it.
      out_ << event.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out_ << '\n';
  }
  out_.flush();
}

Result<protocol::Request> CommandRequest(const std::string& command, const std::string& rule_json,
                                         const CommandPaths& paths, bool rule_in_body) {
  protocol::Request request;
  request.Headers.SetKeyValue("User-Agent", "quillon-agent");
  if (command == "shutdown") {
    request.Path = paths.shutdown;
  } else if (command == "reload") {
    request.Path = paths.reload;
  } else if (command == "add-rule" || command == "delete-rule") {
    request.Path = command == "add-rule" ? paths.add_rule : paths.delete_rule;
    // ReadRuleFile returns the text verbatim, so it may span several lines, and a raw line break
    // would end a header value early.
    std::string encoded = EncodeBase64(rule_json);
    if (rule_in_body) {
      request.Body = protocol::MakeBody(std::move(encoded));
    } else {
      request.Headers.SetKeyValue(std::string(kTaskInputHeader), std::move(encoded));
    }
  } else {
    return Fail(fmt::format("unknown command \"{}\"", command));
  }
  return request;
}

Result<std::string> ReadRuleFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(fmt::format("bad rule file {}: cannot be opened", path));
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Tested before the object check because a discarded value is not an object either and would get
  // the wrong message.
  if (parsed.is_discarded()) return Fail(fmt::format("bad rule file {}: not valid JSON", path));
  if (!parsed.is_object()) return Fail(fmt::format("bad rule file {}: a rule is a JSON object", path));
  return text;
}

namespace {

// Dials, lets `send` write the request, reads the answer.
template <typename SendFn>
Result<protocol::Response> Exchange(const std::string& pipe, std::chrono::milliseconds timeout, SendFn send) {
  // The timeout applies twice, once to the dial and again in full to the exchange, so 5 s can add
  // up to about 10 s.
  auto conn = transport::GetPipeClient().DialPipe(pipe, timeout);
  if (!conn) return Fail(conn.error());
  // Bound the whole exchange so a silent plugin does not hang the tool.
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + timeout);
  protocol::clientHTTP client(**conn, **conn);
  if (auto sent = send(client, **conn); !sent) {
    (void)(*conn)->Close();
    return Fail(sent.error());
  }
  auto answer = client.ReceiveResponse();
  (void)(*conn)->Close();
  return answer;
}

}  // namespace

Result<protocol::Response> SendCommand(const std::string& pipe, const protocol::Request& request,
                                       std::chrono::milliseconds timeout) {
  return Exchange(pipe, timeout, [&](protocol::clientHTTP& client, transport::Conn&) {
    return client.SendRequest(request);
  });
}

Result<protocol::Response> SendRaw(const std::string& pipe, const std::string& bytes,
                                   std::chrono::milliseconds timeout) {
  // The client is ignored for sending, so malformed requests can go out too, but Exchange still
  // uses it to parse the answer.
  return Exchange(pipe, timeout,
                  [&](protocol::clientHTTP&, transport::Conn& conn) { return conn.Write(bytes); });
}

std::string FormatAnswer(protocol::Response& response) {
  std::string text = fmt::format("HTTP {} {}\n", response.Status, protocol::ReasonPhrase(response.Status));
  for (const auto& [name, values] : response.Headers) {
    for (const std::string& value : values) text += fmt::format("{}: {}\n", name, value);
  }
  text += "\n";
  if (response.Body) {
    auto body = protocol::ReadAll(*response.Body);
    // If the body cannot be read, the status line and headers are still returned.
    if (body) text += *body;
  }
  return text;
}

}  // namespace quillon::tools
