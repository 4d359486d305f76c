// The command server: one command connection at a time on the plugin's pipe, until the process
// context is cancelled.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/event_log_server.h"
#include "agent/handlers.h"
#include "config/checkpoints.h"
#include "support/exception.h"

namespace quillon::agent {
namespace {

std::chrono::nanoseconds CommandTimeoutOf(const EventLogServer& server) {
  return server.CommandTimeout > std::chrono::nanoseconds::zero()
             ? server.CommandTimeout
             : std::chrono::nanoseconds(kDefaultCommandTimeout);
}

// The request side of a command connection: at most kMaxCommandBytes, and nothing once the read
// deadline set at the accept has passed (the connection reports "i/o timeout").
class CommandReader final : public protocol::Reader {
 public:
  explicit CommandReader(transport::Conn& conn) : conn_(conn) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (left_ == 0) return Fail(fmt::format("command request larger than {} bytes", kMaxCommandBytes));
    auto count = conn_.Read(buffer.first(std::min(buffer.size(), left_)));
    if (count) left_ -= *count;
    return count;
  }

 private:
  transport::Conn& conn_;
  std::size_t left_ = kMaxCommandBytes;
};

// The answer side: the write deadline starts with the first write, after the handler has run (a
// shutdown may wait long before it answers).
class CommandWriter final : public protocol::Writer {
 public:
  CommandWriter(transport::Conn& conn, std::chrono::nanoseconds timeout) : conn_(conn), timeout_(timeout) {}
  Status Write(std::string_view bytes) override {
    if (!deadline_set_) {
      conn_.SetWriteDeadline(std::chrono::steady_clock::now() + timeout_);
      deadline_set_ = true;
    }
    return conn_.Write(bytes);
  }

 private:
  transport::Conn& conn_;
  std::chrono::nanoseconds timeout_;
  bool deadline_set_ = false;
};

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
  logging::Log& log = LogOf(working);
  const std::string& transaction_id = ctx->TransactionId();

  // Counted before the thread starts: the delivery task counts itself (and its ticking task) once it
  // runs, and a shutdown arriving before that must still wait for both.
  if (working.GlobalWait != nullptr) working.GlobalWait->Add(1);
  std::thread delivery([working, ctx]() mutable {
    working.startClient(ctx);
    if (working.GlobalWait != nullptr) working.GlobalWait->Done();
  });
  // A pending accept returns as soon as the context is cancelled, not when the agent next connects.
  CancelSubscription close_listener(ctx, [&listener] { (void)listener.Close(); });

  while (!ctx->Cancelled()) {
    auto conn = listener.Accept();
    if (!conn) {
      if (ctx->Cancelled()) break;  // our own close
      log.Error(transaction_id, conn.error(), "error while accepting pipe");
      if (transport::IsListenerClosed(conn.error())) {
        // Closed by someone else: nothing can be accepted any more. Keep delivering until the end
        // instead of spinning on a dead listener.
        ctx->Wait();
        break;
      }
      continue;
    }
    transport::Conn& connection = **conn;
    connection.SetReadDeadline(std::chrono::steady_clock::now() + CommandTimeoutOf(working));
    CommandReader reader(connection);
    CommandWriter writer(connection, CommandTimeoutOf(working));
    working.handleRequest(reader, writer);
    if (Status closed = connection.Close(); !closed) {
      log.Error(transaction_id, closed.error(), "Error while closing pipes");
    }
  }
  log.Info(transaction_id, "server listener has been closed");
  // The delivery task ends on the same cancellation; it sends what it still holds first.
  delivery.join();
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
  logging::Log& log = LogOf(working);

  auto request = working.server->ReceiveRequest();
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
