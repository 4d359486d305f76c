/*
 * Handles the agent's shutdown, reload, add-rule and delete-rule commands, and builds their
 * responses. A rule command reads its rule from the request, edits the current configuration and
 * then signals the event processor to restart; a reload refreshes the configuration and signals in
 * the same way. Shutdown sets the stop deadline, cancels the running tasks and waits for them
 * before it answers. Failures of the rule and reload commands are logged and returned as errors,
 * which the server turns into the answer. The factories at the end fill each handler from the
 * server value, so handlers work on the shared configuration, channel and wait group.
 */
#include "agent/handlers.h"

#include <string>

#include "agent/delivery.h"
#include "config/rule_edit.h"
#include "config/timing_bounds.h"
#include "support/base64.h"
#include "support/duration.h"

namespace quillon::agent {
namespace {

// Tells the event processor to restart with the current configuration. The channel holds one signal:
// while an earlier one has not been taken yet this waits, unless the server's context ends first.
void SignalReload(processor::ReloadChannel* channel, const ContextPtr& ctx) {
  // Without a channel the signal is skipped and the command still succeeds.
  if (channel != nullptr) channel->Send(processor::ReloadSignal{}, ctx);
}

using RuleEdit = Status (*)(config::CurrentConfig&, const config::Rule&);

// The path shared by adding and deleting a rule; `edit` is the only step that differs, while
// `done_line` and `answer` supply the texts.
Result<protocol::Response> HandleRuleCommand(protocol::Request& request, logging::Log& log,
                                             config::CurrentConfig* current, processor::ReloadChannel* reload,
                                             const ContextPtr& ctx, RuleEdit edit, std::string_view done_line,
                                             std::string_view answer) {
  const std::string& transaction_id = request.TransactionID;
  auto rule = readRuleRequest(log, request);
  if (!rule) return errorResponse(log, rule.error(), transaction_id);
  if (current == nullptr) return errorResponse(log, Error("no configuration to edit"), transaction_id);
  // The edit comes before the signal, so the restarting processor finds the changed rules. A
  // failed edit returns here and causes no restart.
  if (Status edited = edit(*current, *rule); !edited)
    return errorResponse(log, edited.error(), transaction_id);
  SignalReload(reload, ctx);
  log.Debug(transaction_id, "%s", done_line);
  return CreateResponseBody(answer, "", "", protocol::kStatusOK);
}

}  // namespace

// An empty `broker_path` or `persist` leaves its header out altogether instead of sending it
// blank.
protocol::Response CreateResponseBody(std::string_view body, std::string_view broker_path,
                                      std::string_view persist, protocol::ResponseStatus status) {
  protocol::Response response;
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Body = protocol::MakeBody(std::string(body));
  if (!broker_path.empty())
    response.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", std::string(broker_path));
  if (!persist.empty()) response.Headers.SetKeyValue("Orvane-Plugin-Persist-Data", std::string(persist));
  response.Status = status;
  return response;
}

std::unexpected<Error> errorResponse(logging::Log& logger, const Error& error,
                                     std::string_view transaction_id) {
  logger.Error(transaction_id, error, "Response error");
  // The server answers a handler's error through sendErrorResponse, so no answer is built here.
  return std::unexpected(error);
}

Result<config::Rule> readRuleRequest(logging::Log& logger, protocol::Request& request) {
  const std::string& transaction_id = request.TransactionID;
  std::string input;
  // The header takes precedence: once present, even with a blank value, the body is not consulted
  // and the blank check below rejects the request.
  if (request.Headers.Has(kTaskInputHeader)) {
    input = request.Headers.GetKeyValue(kTaskInputHeader);
  } else if (request.Body) {
    // The size limit keeps one command from filling memory.
    auto body = protocol::ReadAll(*request.Body, kMaxCommandBytes);
    if (!body) {
      logger.Error(transaction_id, body.error(), "error reading task input");
      return Fail(body.error());
    }
    input = std::move(*body);
  }
  if (input.empty()) return Fail(std::string(kErrTaskInputBlank));

  auto decoded = DecodeBase64(input);
  if (!decoded) return Fail(decoded.error());
  logger.Debug(transaction_id, "input of request %s", *decoded);
  return config::ParseRule(*decoded);
}

Result<protocol::Response> Shutdown::Handle(protocol::Request& request) {
  const std::string& transaction_id = request.TransactionID;
  logger->Debug(transaction_id, "received shutdown call, waiting for graceful shutdown");
  // Parsed up front, but a failure is only reported after the stop has begun, so a bad setting
  // cannot prevent the shutdown.
  auto timeout = ParseDuration(cfg ? cfg->shutdownTimeout : std::string());
  // The deadline must be set before the cancellation below, because the delivery task begins the
  // stop itself once it sees its context cancelled. With a setting of "abc" the deadline is 20
  // seconds from now (kDefaultStopTime).
  if (stopping) {
    stopping->Begin(std::chrono::steady_clock::now() + (cfg ? StopTimeOf(*cfg) : kDefaultStopTime));
  }
  if (stop) stop();
  if (!timeout) {
    logger->Error(transaction_id, timeout.error(), "shutdownTimeout cannot be parsed");
    // With no usable limit this waits until every task in the group is done.
    if (wg != nullptr) wg->Wait();
  } else if (wg != nullptr && !wg->WaitFor(config::BoundedDuration("shutdownTimeout", *timeout,
                                                                   config::kMaxShutdownTimeout, *logger,
                                                                   transaction_id))) {
    // Running out of time is only logged; the agent still gets the normal stop answer with status
    // OK.
    logger->Error(transaction_id, "", "shutdown exceeded limit");
  }
  logger->Debug(transaction_id, "send response after shutdown");
  return CreateResponseBody(kAnswerStopNow, "", "", protocol::kStatusOK);
}

Result<protocol::Response> Reload::Handle(protocol::Request& request) {
  const std::string& transaction_id = request.TransactionID;
  logger->Debug(transaction_id, "received config reload call");
  if (current == nullptr) return errorResponse(*logger, Error("no configuration to reload"), transaction_id);
  // A failed reload returns before the signal, so the event processor is not restarted.
  if (auto reloaded = current->ReloadConfig(); !reloaded) {
    return errorResponse(*logger, reloaded.error(), transaction_id);
  }
  SignalReload(reloadCh, ctx);
  logger->Debug(transaction_id, "send response after reload");
  return CreateResponseBody(kAnswerReloaded, "", "", protocol::kStatusOK);
}

Result<protocol::Response> AddRule::Handle(protocol::Request& request) {
  return HandleRuleCommand(request, *logger, current, reloadCh, ctx, &config::AddRule,
                           "send response after add rule", kAnswerRuleAdded);
}

Result<protocol::Response> DeleteRule::Handle(protocol::Request& request) {
  return HandleRuleCommand(request, *logger, current, reloadCh, ctx, &config::DeleteRule,
                           "send response after delete rule", kAnswerRuleDeleted);
}

// Passes `Cfg`, the configuration loaded at start-up, not `Current`, so that is where the shutdown
// timeout is read from.
Shutdown NewShutdown(const EventLogServer& server) {
  return Shutdown{server.Cfg, &LogOf(server), server.CancelFunc, server.GlobalWait, server.Stopping};
}

// The server's context goes along so that a wait for the reload channel ends when the server is
// cancelled.
Reload NewReload(const EventLogServer& server) {
  return Reload{server.ReloadEventProcCh, &LogOf(server), server.Current, server.ctx};
}

AddRule NewAddRule(const EventLogServer& server) {
  return AddRule{server.ReloadEventProcCh, &LogOf(server), server.Current, server.ctx};
}

DeleteRule NewDeleteRule(const EventLogServer& server) {
  return DeleteRule{server.ReloadEventProcCh, &LogOf(server), server.Current, server.ctx};
}

}  // namespace quillon::agent
