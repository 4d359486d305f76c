// Reading command connections side by side, so that a client that connects and stalls cannot keep
// the agent's commands waiting.
//
// The command server accepts every connection as soon as it arrives and hands it to CommandReaders,
// which reads up to kCommandReaders requests at a time, each on a task of its own. A connection has
// kCommandHeadTimeout from its accept to deliver the request's head and the command timeout (30 s) for
// the whole request. When every reader is busy and one more connection arrives, the reader most
// likely stalled makes room at once: the one whose client has sent nothing for longest, else the one
// that has been reading longest. Its connection is closed without an answer, so idle or trickling
// clients never hold all readers for their deadlines, however many there are.
//
// A request read completely (or a read that failed) becomes a PendingCommand, handed on in the
// order the reads ended; the server runs them one at a time in that order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/event_log_server.h"
#include "log/logger.h"
#include "protocol/stream.h"
#include "support/error.h"
#include "transport/pipe.h"

namespace quillon::agent {

// Requests read at the same time.
inline constexpr std::size_t kCommandReaders = 16;
// The bound on reading a request's head when the server value sets none.
inline constexpr std::chrono::seconds kDefaultCommandHeadTimeout{5};

// One accepted command connection, as the protocol adapter reads and writes it. Reading stops at
// kMaxCommandBytes and at the read deadline: the head timeout from the accept until the head has
// been read, then the command timeout from the accept. Writing the answer has the command timeout
// from its first write (a shutdown may wait long before it answers).
class CommandConnection final : public protocol::Reader, public protocol::Writer {
 public:
  CommandConnection(std::unique_ptr<transport::Conn> conn, std::chrono::nanoseconds head_timeout,
                    std::chrono::nanoseconds command_timeout);

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Write(std::string_view bytes) override;

  // The request's head is complete: the body may take until the command timeout.
  void HeadRead();
  // Closes the connection for good; a read in progress fails at once.
  Status Close() { return conn_->Close(); }

  std::chrono::steady_clock::time_point Accepted() const { return accepted_; }
  std::size_t Received() const { return received_.load(); }
  // Set by CommandReaders when it closed the connection to make room.
  bool Dropped() const { return dropped_.load(); }
  void MarkDropped() { dropped_ = true; }

 private:
  std::unique_ptr<transport::Conn> conn_;
  std::chrono::steady_clock::time_point accepted_;
  std::chrono::nanoseconds command_timeout_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> dropped_{false};
  bool write_deadline_set_ = false;
};

// A connection whose request has been read: the server value that read it (its adapter on this
// connection, the routes registered) and the request or the read's error.
struct PendingCommand {
  std::unique_ptr<CommandConnection> connection;
  EventLogServer working;
  Result<protocol::Request> request = Fail("not read");
};

class CommandReaders {
 public:
  // Reads one connection's request; runs on a reader's task. The connection is set in the result
  // afterwards.
  using ReadFunction = std::function<PendingCommand(CommandConnection&)>;
  // Takes a command that was read; runs on the reader's task, which stays busy until it returns.
  using ReadyFunction = std::function<void(PendingCommand)>;

  CommandReaders(std::size_t limit, ReadFunction read, ReadyFunction ready, logging::Log& log);
  ~CommandReaders() { CloseAll(); }
  CommandReaders(const CommandReaders&) = delete;
  CommandReaders& operator=(const CommandReaders&) = delete;

  // Starts reading `connection`. When `limit` reads are under way, first drops the one most likely
  // stalled and waits until its task has ended; waits longer only while every reader has finished
  // reading and is handing its command on. After CloseAll the connection is closed at once.
  void Admit(std::unique_ptr<CommandConnection> connection);
  // Closes every connection still being read and waits for every reader's task.
  void CloseAll();

 private:
  struct Slot {
    CommandConnection* connection = nullptr;  // while reading; null once handed on
    bool finished = false;
    std::jthread task;
  };

  void Run(Slot& slot, std::unique_ptr<CommandConnection> connection);
  // The reading connection to drop for room; null when none is reading. Under mutex_.
  CommandConnection* StalledConnection() const;
  // Takes the slots whose tasks have ended out of the list, for joining outside the lock.
  std::list<Slot> TakeFinished();

  const std::size_t limit_;
  ReadFunction read_;
  ReadyFunction ready_;
  logging::Log& log_;
  std::mutex mutex_;
  std::condition_variable slot_ended_;
  std::list<Slot> slots_;
  bool closing_ = false;
};

}  // namespace quillon::agent
