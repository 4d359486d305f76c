// The command server: reads command connections side by side (command_readers.h) and runs their
// commands one at a time, in the order they were read, until the process context is cancelled.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/command_readers.h"
#include "agent/event_log_server.h"
#include "agent/handlers.h"
#include "support/channel.h"
#include "config/checkpoints.h"
#include "support/exception.h"

namespace quillon::agent {
namespace {

std::chrono::nanoseconds CommandTimeoutOf(const EventLogServer& server) {
  return server.CommandTimeout > std::chrono::nanoseconds::zero()
             ? server.CommandTimeout
             : std::chrono::nanoseconds(kDefaultCommandTimeout);
}

std::chrono::nanoseconds CommandHeadTimeoutOf(const EventLogServer& server) {
  return server.CommandHeadTimeout > std::chrono::nanoseconds::zero()
             ? server.CommandHeadTimeout
             : std::chrono::nanoseconds(kDefaultCommandHeadTimeout);
}

// Commands read and waiting to run; a reader that finds it full waits with its connection.
constexpr std::size_t kWaitingCommands = 64;

// The detailed form of an error in an error answer: a coded error lists its code, data, call stack and
// inner error; any other error is its text.
std::string DetailedForm(const Error& error) {
  if (const auto* coded = error.OwnDetail<ExceptionDetail>()) return FormatException(coded->exception, "%+v");
  return error.Text();
}

}  // namespace

void EventLogServer::Process(const ContextPtr& ctx, transport::Listener& listener) {
  EventLogServer working = *this;
  working.ctx = ctx;
  // Shared by the delivery task and the shutdown command, whichever begins the stop.
  if (working.Stopping == nullptr) working.Stopping = std::make_shared<StopDeadline>();
  logging::Log& log = LogOf(working);

  // Counted before the thread starts: the delivery task counts itself (and its ticking task) once it
  // runs, and a shutdown arriving before that must still wait for both.
  if (working.GlobalWait != nullptr) working.GlobalWait->Add(1);
  std::thread delivery([working, ctx]() mutable {
    working.startClient(ctx);
    if (working.GlobalWait != nullptr) working.GlobalWait->Done();
  });
  // A pending accept returns as soon as the context is cancelled, not when the agent next connects.
  CancelSubscription close_listener(ctx, [&listener] { (void)listener.Close(); });

  // Connections are read side by side; the commands run here, one at a time, in the order their
  // requests were read.
  Channel<PendingCommand> commands(kWaitingCommands);
  CommandReaders readers(
      kCommandReaders, [&working](CommandConnection& connection) { return working.readCommand(connection); },
      [&commands, &ctx](PendingCommand command) { (void)commands.Send(std::move(command), ctx); }, log);
  std::jthread accepting([&working, &listener, &readers] { working.acceptCommands(listener, readers); });

  while (!ctx->Cancelled()) {
    auto command = commands.Receive(ctx);
    if (!command) break;
    command->working.answerRequest(std::move(command->request));
    if (Status closed = command->connection->Close(); !closed) {
      log.Error(ctx->TransactionId(), closed.error(), "Error while closing pipes");
    }
  }
  readers.CloseAll();
  accepting.join();
  log.Info(ctx->TransactionId(), "server listener has been closed");
  // The delivery task ends on the same cancellation; it sends what it still holds first.
  delivery.join();
}

void EventLogServer::acceptCommands(transport::Listener& listener, CommandReaders& readers) {
  logging::Log& log = LogOf(*this);
  const std::string& transaction_id = ctx->TransactionId();
  while (!ctx->Cancelled()) {
    auto conn = listener.Accept();
    if (!conn) {
      if (ctx->Cancelled()) break;  // our own close
      log.Error(transaction_id, conn.error(), "error while accepting pipe");
      // Closed by someone else: nothing can be accepted any more. The server goes on running the
      // commands already read, and delivering, until the end.
      if (transport::IsListenerClosed(conn.error())) break;
      continue;
    }
    readers.Admit(std::make_unique<CommandConnection>(std::move(*conn), CommandHeadTimeoutOf(*this),
                                                      CommandTimeoutOf(*this)));
  }
}

PendingCommand EventLogServer::readCommand(CommandConnection& connection) {
  PendingCommand command{nullptr, *this};
  auto server_http = std::make_shared<protocol::serverHTTP>(connection, connection);
  server_http->SetHeadReadHandler([&connection] { connection.HeadRead(); });
  command.working.server = server_http;
  command.working.registerRoutes();
  command.request = server_http->ReceiveRequest();
  return command;
}

void EventLogServer::registerRoutes() {
  server->RegisterRoutes({
      {Cfg->pluginPath.shutdown,
       [handler = NewShutdown(*this)](protocol::Request& r) mutable { return handler.Handle(r); }},
      {Cfg->pluginPath.reload,
       [handler = NewReload(*this)](protocol::Request& r) mutable { return handler.Handle(r); }},
      {Cfg->pluginPath.addRule,
       [handler = NewAddRule(*this)](protocol::Request& r) mutable { return handler.Handle(r); }},
      {Cfg->pluginPath.deleteRule,
       [handler = NewDeleteRule(*this)](protocol::Request& r) mutable { return handler.Handle(r); }},
  });
}

void EventLogServer::handleRequest(protocol::Reader& reader, protocol::Writer& writer) {
  EventLogServer working = *this;
  working.server = std::make_shared<protocol::serverHTTP>(reader, writer);
  working.registerRoutes();
  working.answerRequest(working.server->ReceiveRequest());
}

void EventLogServer::answerRequest(Result<protocol::Request> request) {
  EventLogServer& working = *this;
  logging::Log& log = LogOf(working);

  if (!request) {
    if (protocol::IsEndOfStream(request.error())) return;  // connected and closed without a word
    working.sendErrorResponse(protocol::kStatusInternalServerError, std::nullopt,
                              Exception::New(kErrEventLogMsgListener, request.error()), "");
    return;
  }
  const std::string& transaction_id = request->TransactionID;
  if (!request->Route) {
    working.sendErrorResponse(protocol::kStatusNotFound, std::nullopt,
                              Error(std::string(kErrInvalidPluginPath)), transaction_id);
    return;
  }

  auto response = request->Route->Handle(*request);
  if (!response) {
    working.sendErrorResponse(protocol::kStatusInternalServerError, std::nullopt, response.error(),
                              transaction_id);
    return;
  }
  if (Status sent = working.server->SendResponse(*response); !sent) {
    log.Error(transaction_id, sent.error(), "error while sending response");
  }

  // The target as sent: a shutdown path with a query string answers but does not end the process.
  if (request->Path == working.Cfg->pluginPath.shutdown) {
    const AgentLinks links = working.Links.Resolved();
    if (Status written = links.writeStatus(links.clock->Now()); !written) {
      log.Error(transaction_id, written.error(), " Error while writing to the file");
    }
    config::LogChannelCounts(config::ProcessCheckpoints(), log, transaction_id);
    links.exit(0);
  }
}

void EventLogServer::sendErrorResponse(protocol::ResponseStatus status,
                                       std::optional<protocol::Response> response, const Error& error,
                                       std::string_view transaction_id) {
  logging::Log& log = LogOf(*this);
  log.Error(transaction_id, error, "error details");
  protocol::Response answer = response ? std::move(*response) : protocol::Response{};
  log.Error(transaction_id, "", "response failure: status %d", status);
  (void)answer.SetError(status, error, DetailedForm(error));
  if (Status sent = server->SendResponse(answer); !sent) {
    log.Error(transaction_id, sent.error(), "error while sending response");
  }
}

}  // namespace quillon::agent
