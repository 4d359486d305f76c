#include <cstdio>
#include <cstdlib>

#include "agent/delivery.h"
#include "agent/event_log_server.h"
#include "config/status_file.h"
#include "support/ids.h"
#include "transport/pipe.h"

namespace quillon::agent {

AgentLinks AgentLinks::Resolved() const {
  AgentLinks resolved = *this;
  if (!resolved.dialAgentPipe) resolved.dialAgentPipe = &agent::dialAgentPipe;
  if (!resolved.requestAgent) resolved.requestAgent = &agent::requestAgent;
  if (!resolved.exit) {
    // At once: no destructors and no waiting for other tasks, only what stdio still holds is written.
    resolved.exit = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  if (resolved.pipes == nullptr) resolved.pipes = &transport::GetPipeClient();
  if (resolved.clock == nullptr) resolved.clock = &SystemClock::Instance();
  if (!resolved.writeStatus) {
    resolved.writeStatus = [](SystemTime now) {
      return config::SetLastSuccessEventInEvtStatusFile(now, config::ReadMapForAllGlobalEvtStatus());
    };
  }
  if (!resolved.statusWrites) {
    resolved.statusWrites = std::make_shared<StatusWrites>(
        [write = resolved.writeStatus, clock = resolved.clock] { return write(clock->Now()); });
  }
  if (resolved.answerTimeout <= std::chrono::nanoseconds::zero())
    resolved.answerTimeout = kDefaultAnswerTimeout;
  return resolved;
}

Result<std::unique_ptr<transport::Conn>> dialAgentPipe(const EventLogServer& server, const ContextPtr& ctx) {
  const AgentLinks links = server.Links.Resolved();
  logging::Log& log = serverLog(server);
  const std::string transaction_id = ctx ? ctx->TransactionId() : std::string();
  // During an orderly stop every attempt and pause fits into the time the stop has left.
  const auto within_stop = [stop = server.Stopping.get()](std::chrono::nanoseconds limit) {
    return stop != nullptr ? stop->Within(limit) : limit;
  };
  const auto stopping = [stop = server.Stopping.get()] { return stop != nullptr && stop->Begun(); };
  Error last_failure("agent pipe not dialled");
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    if (attempt > 1 && within_stop(kDialPause) == std::chrono::nanoseconds::zero()) break;
    auto conn = links.pipes->DialPipe(server.PluginToAgentPipe, within_stop(kDialTimeout));
    if (conn) return conn;
    log.Error(transaction_id, conn.error(), "error dialing pipe%s", transport::PipeFolderNote());
    last_failure = conn.error();
    if (attempt == kDialAttempts) break;
    // Not cut short by cancellation: the sends made at shutdown are the last chance for pending
    // events, and an agent that is restarting deserves the same pauses then.
    links.clock->SleepFor(within_stop(kDialPause), nullptr);
  }
  // The stop ends the process itself once it has sent what it could and recorded the status.
  if (stopping()) return std::unexpected(last_failure);
  // The last line of the process: whoever reads the log must see why it ended.
  log.Error(transaction_id, last_failure,
            "the agent's pipe %s%s can not be reached after %d attempts: exiting", server.PluginToAgentPipe,
            transport::PipeFolderNote(), kDialAttempts);
  links.exit(0);
  return std::unexpected(last_failure);
}

Result<protocol::Response> requestAgent(std::string_view path, std::string_view body,
                                        const std::vector<std::string>& event_ids, transport::Conn& stream,
                                        std::string_view broker_path) {
  protocol::Request request;
  request.Path = std::string(path);
  request.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  request.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", std::string(broker_path));
  request.Headers.SetKeyValue("Orvane-Plugin-Persist-Data", "true");
  request.Headers.SetKeyValue(std::string(protocol::kRequestIdHeader), GetTransactionID());
  if (!event_ids.empty()) request.Headers.SetKeyValues("Orvane-Plugin-Event-Id", event_ids);
  // The caller's body outlives the request: it is sent from where it is, not from a copy.
  request.Body = protocol::MakeBorrowedBody(body);

  protocol::clientHTTP client(stream, stream);
  if (auto sent = client.SendRequest(request); !sent) return std::unexpected(sent.error());
  return client.ReceiveResponse();
}

}  // namespace quillon::agent
