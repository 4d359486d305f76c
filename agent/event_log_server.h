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

#include "agent/stop_deadline.h"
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
class CommandConnection;
class CommandReaders;
struct PendingCommand;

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
  // The protocol adapter of the connection being served; empty outside the copy that reads and answers
  // one command.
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
  // How long a command connection may take from its accept to deliver the request's head, so that
  // idle clients give their reader back soon; 5 seconds when zero (never more than CommandTimeout).
  std::chrono::nanoseconds CommandHeadTimeout{0};
  // The context the command server serves under (Process sets it): a command waiting for the event
  // processor to take its reload signal stops waiting when it is cancelled.
  ContextPtr ctx;
  // The orderly stop, shared by the copies: begun by the shutdown command, or by the delivery task
  // when it sees the process context cancelled. Process and startClient make it when absent.
  std::shared_ptr<StopDeadline> Stopping;

  // ---- Command server ----
  // Starts the delivery side, then serves command connections until `ctx` is cancelled: they are
  // read side by side (command_readers.h) and their commands run on this thread, one at a time, in
  // the order their requests were read. Cancellation also closes `listener`, so a pending accept
  // returns at once.
  void Process(const ContextPtr& ctx, transport::Listener& listener);
  // Serves one connection: reads one request, routes it, answers it.
  void handleRequest(protocol::Reader& reader, protocol::Writer& writer);
  // Accepts command connections and hands them to `readers` until `ctx` is cancelled.
  void acceptCommands(transport::Listener& listener, CommandReaders& readers);
  // Reads one request from `connection` with an adapter and routes of its own.
  PendingCommand readCommand(CommandConnection& connection);
  // Answers a request read by this value's adapter: runs its route's handler, or answers the read's
  // error or the missing route.
  void answerRequest(Result<protocol::Request> request);
  void registerRoutes();
  void sendErrorResponse(protocol::ResponseStatus status, std::optional<protocol::Response> response,
                         const Error& error, std::string_view transaction_id);

  // ---- Delivery ----
  // The delivery task: applies the delivery defaults, starts the ticking task and drains the event
  // queue until cancellation; then, within the stop's deadline, sends what it holds and what the
  // reading tasks still hand over until the queue is closed.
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
