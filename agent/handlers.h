// The four commands of the agent and what their answers are made of.
//
// Each command is one HTTP request on the plugin's pipe; the command server (command_server.cpp)
// routes it by its exact path to one of these handlers, made afresh for every connection:
//
//   shutdown     cancels the process context, waits for the tasks (bounded by "shutdownTimeout",
//                which also bounds the deliveries of the stop) and answers "STOP NOW"; the server
//                then writes the status file and ends the process
//   reload       reads the configuration file again and answers "RELOADED"
//   add rule     adds the rule of the request and answers "RULE ADDED"
//   delete rule  deletes the rule of the request and answers "RULE DELETED"
//
// A successful reload, add or delete puts a signal on the reload channel so the event processor
// restarts its readers with the new rules. A rule travels as the Base64 encoding of its JSON, in the
// "Orvane-Plugin-Task-Input" header or, without that header, as the request body. A handler that
// fails returns its error and the server answers 500 with the error's text as the error code.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/event_log_server.h"
#include "config/config.h"
#include "config/current_config.h"
#include "log/logger.h"
#include "processor/event_processor.h"
#include "protocol/message.h"
#include "support/context.h"
#include "support/error.h"
#include "support/wait_group.h"

namespace quillon::agent {

// The server's logger, or the process-wide one when it has none.
inline logging::Log& LogOf(const EventLogServer& server) {
  return server.Logger != nullptr ? *server.Logger : logging::Get();
}

inline constexpr std::string_view kAnswerStopNow = "STOP NOW";
inline constexpr std::string_view kAnswerReloaded = "RELOADED";
inline constexpr std::string_view kAnswerRuleAdded = "RULE ADDED";
inline constexpr std::string_view kAnswerRuleDeleted = "RULE DELETED";

// The request could not be read (a coded error wrapping the reader's).
inline constexpr std::string_view kErrEventLogMsgListener = "ErrEventLogMsgListener";
// No route for the request's path.
inline constexpr std::string_view kErrInvalidPluginPath = "ErrInvalidPluginPath";
// An add or delete command without a rule.
inline constexpr std::string_view kErrTaskInputBlank = "taskInput is blank";

inline constexpr std::string_view kTaskInputHeader = "Orvane-Plugin-Task-Input";

// The bound on reading one command when the server value sets none.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};
// The most bytes one command request may take, header and body together. A rule is a few hundred
// bytes; this leaves room for any rule while keeping a runaway client from filling memory.
inline constexpr std::size_t kMaxCommandBytes = std::size_t{1} << 20;

// A fresh answer: "Content-Type" "text/json", the body, "Orvane-Plugin-Broker-Path" and
// "Orvane-Plugin-Persist-Data" when those are not empty, and the status.
protocol::Response CreateResponseBody(std::string_view body, std::string_view broker_path,
                                      std::string_view persist, protocol::ResponseStatus status);

// Logs a failed command ("Response error") and hands its error back for the server to answer with.
std::unexpected<Error> errorResponse(logging::Log& logger, const Error& error,
                                     std::string_view transaction_id);

// The rule an add or delete command carries: the task-input header when present (even when empty),
// else the body; Base64, then the rule's JSON. Fails with "taskInput is blank", the Base64 decoder's
// error or the rule parser's error.
Result<config::Rule> readRuleRequest(logging::Log& logger, protocol::Request& request);

struct Shutdown {
  std::shared_ptr<config::QuillonConfig> cfg;
  logging::Log* logger = nullptr;
  std::function<void()> stop;
  WaitGroup* wg = nullptr;
  // Begun before `stop` is called, so the deliveries of the stop fit into the shutdown time-out.
  std::shared_ptr<StopDeadline> stopping;

  Result<protocol::Response> Handle(protocol::Request& request);
};

struct Reload {
  processor::ReloadChannel* reloadCh = nullptr;
  logging::Log* logger = nullptr;
  config::CurrentConfig* current = nullptr;
  ContextPtr ctx;

  Result<protocol::Response> Handle(protocol::Request& request);
};

struct AddRule {
  processor::ReloadChannel* reloadCh = nullptr;
  logging::Log* logger = nullptr;
  config::CurrentConfig* current = nullptr;
  ContextPtr ctx;

  Result<protocol::Response> Handle(protocol::Request& request);
};

struct DeleteRule {
  processor::ReloadChannel* reloadCh = nullptr;
  logging::Log* logger = nullptr;
  config::CurrentConfig* current = nullptr;
  ContextPtr ctx;

  Result<protocol::Response> Handle(protocol::Request& request);
};

Shutdown NewShutdown(const EventLogServer& server);
Reload NewReload(const EventLogServer& server);
AddRule NewAddRule(const EventLogServer& server);
DeleteRule NewDeleteRule(const EventLogServer& server);

}  // namespace quillon::agent
