// The plugin's side of the conversation with the agent.
//
// EventLogServer is the one value that the run sequence fills and hands to Process: it serves the
// agent's commands on the plugin's pipe (command_server.cpp) and delivers the events of the event
// queue to the agent's pipe (delivery.cpp). The value is copied freely; copies share the
// configuration record, the channels, the wait group and the links to the outside world.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/status_writes.h"
#include "config/config.h"
#include "config/current_config.h"
#include "log/logger.h"
#include "processor/event_message.h"
#include "processor/event_processor.h"
#include "processor/listen.h"
#include "protocol/http.h"
#include "protocol/message.h"
#include "support/clock.h"
#include "support/context.h"
#include "support/error.h"
#include "support/wait_group.h"
#include "transport/pipe.h"

namespace quillon::agent {

struct EventLogServer;

// Everything the agent side does to the world outside the process goes through these links, so
// tests can substitute the transport, the clock and the process exit. Empty members take the
// process's own (see Resolved).
struct AgentLinks {
  // Dials the agent's pipe; ends the process when the agent cannot be reached.
  std::function<Result<std::unique_ptr<transport::Conn>>(const EventLogServer& server, const ContextPtr& ctx)>
      dialAgentPipe;
  // Builds, sends and reads one request to the agent over `stream`.
  std::function<Result<protocol::Response>(std::string_view path, std::string_view body,
                                           const std::vector<std::string>& event_ids, transport::Conn& stream,
                                           std::string_view broker_path)>
      requestAgent;
  // Ends the process at once with a status.
  std::function<void(int status)> exit;
  // The pipe client dialAgentPipe uses; the process's when null.
  transport::ClientPipe* pipes = nullptr;
  // Time for windows, tickers, pauses and status-file stamps; the system clock when null.
  Clock* clock = nullptr;
  // Writes the status file after deliveries the agent accepted and after the shutdown answer; the
  // process's status file with the process's checkpoints when empty.
  std::function<Status(SystemTime now)> writeStatus;
  // Coalesces the writes that accepted deliveries ask for (at most one per 100 ms); made over
  // writeStatus when empty. Copies of resolved links share it.
  std::shared_ptr<StatusWrites> statusWrites;
  // How long a delivery waits for the agent's answer, so an agent that never answers cannot hold up
  // delivery for good; 60 seconds when zero.
  std::chrono::nanoseconds answerTimeout{0};

  // A copy with every empty member filled in with the process's own.
  AgentLinks Resolved() const;
};

struct EventLogServer {
  // The protocol adapter of the connection being served; empty outside handleRequest.
  std::shared_ptr<protocol::Server> server;
  // The configuration loaded at start-up; the delivery side writes its defaults into it once.
  std::shared_ptr<config::QuillonConfig> Cfg;
  logging::Log* Logger = nullptr;
  std::function<void()> CancelFunc;
  WaitGroup* GlobalWait = nullptr;
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  processor::ReloadChannel* ReloadEventProcCh = nullptr;
  processor::EventQueue* EventCh = nullptr;
  // The configuration in use: reloaded and edited by the commands.
  config::CurrentConfig* Current = nullptr;
  AgentLinks Links;
  // How long reading one command may take from its accept, and again writing its answer, so that a
  // client that stalls cannot hold the command server; 30 seconds when zero.
  std::chrono::nanoseconds CommandTimeout{0};
  // The context the command server serves under (Process sets it): a command waiting for the event
  // processor to take its reload signal stops waiting when it is cancelled.
  ContextPtr ctx;

  // ---- Command server ----
  // Starts the delivery side, then serves one command connection at a time until `ctx` is cancelled.
  // Cancellation also closes `listener`, so a pending accept returns at once.
  void Process(const ContextPtr& ctx, transport::Listener& listener);
  // Serves one connection: reads one request, routes it, answers it.
  void handleRequest(protocol::Reader& reader, protocol::Writer& writer);
  void registerRoutes();
  void sendErrorResponse(protocol::ResponseStatus status, std::optional<protocol::Response> response,
                         const Error& error, std::string_view transaction_id);

  // ---- Delivery ----
  // The delivery task: applies the delivery defaults, starts the ticking task and drains the event
  // queue until cancellation.
  void startClient(const ContextPtr& ctx);
  // Sends `events` in one request: the one event as an object when `single`, else an array.
  void sendRequestToAgent(const ContextPtr& ctx, const std::vector<processor::EventLogMessage>& events,
                          bool single);
};

// The event-id keys of a delivery, each once.
std::vector<std::string> extractEventHeaders(const std::vector<processor::EventLogMessage>& events);

// The process's own links (real pipes, system clock, std::exit).
Result<std::unique_ptr<transport::Conn>> dialAgentPipe(const EventLogServer& server, const ContextPtr& ctx);
Result<protocol::Response> requestAgent(std::string_view path, std::string_view body,
                                        const std::vector<std::string>& event_ids, transport::Conn& stream,
                                        std::string_view broker_path);

}  // namespace quillon::agent
