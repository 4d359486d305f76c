/*
 * Runs up to a fixed number of request reads in parallel, each on its own thread. Admit finds room
 * for a connection, closing a stalled one if need be, and starts Run, which reads the request,
 * withdraws the connection from its slot and passes the command to the ready callback. One mutex
 * guards the slots and the closing flag. Threads are joined without holding it, because a task
 * must lock it to finish.
 */
#include "agent/command_readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "agent/handlers.h"

namespace quillon::agent {

CommandConnection::CommandConnection(std::unique_ptr<transport::Conn> conn, std::chrono::nanoseconds head_timeout,
                                     std::chrono::nanoseconds command_timeout)
    : conn_(std::move(conn)), accepted_(std::chrono::steady_clock::now()), command_timeout_(command_timeout) {
  // The shorter timeout wins: with 5 s for the head and 3 s for the command, the first deadline is
  // 3 s.
  conn_->SetReadDeadline(accepted_ + std::min(head_timeout, command_timeout));
}

Result<std::size_t> CommandConnection::Read(std::span<char> buffer) {
  const std::size_t received = received_.load();
  if (received >= kMaxCommandBytes) {
    return Fail(fmt::format("command request larger than {} bytes", kMaxCommandBytes));
  }
  // The buffer is cut to what is left of the limit: with 100 bytes left, a 4096-byte buffer
  // receives at most 100, and the next call fails.
  auto count = conn_->Read(buffer.first(std::min(buffer.size(), kMaxCommandBytes - received)));
  if (count) received_ += *count;
  return count;
}

Status CommandConnection::Write(std::string_view bytes) {
  // Set once, so later writes do not extend the deadline.
  if (!write_deadline_set_) {
    conn_->SetWriteDeadline(std::chrono::steady_clock::now() + command_timeout_);
    write_deadline_set_ = true;
  }
  return conn_->Write(bytes);
}

void CommandConnection::HeadRead() {
  // Counted from the accept, not from now: a head that took 4 s of a 30 s timeout leaves 26 s for
  // the body.
  conn_->SetReadDeadline(accepted_ + command_timeout_);
}

CommandReaders::CommandReaders(std::size_t limit, ReadFunction read, ReadyFunction ready, logging::Log& log)
    : limit_(std::max<std::size_t>(limit, 1)), read_(std::move(read)), ready_(std::move(ready)), log_(log) {}

void CommandReaders::Admit(std::unique_ptr<CommandConnection> connection) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closing_) {
      lock.unlock();
      (void)connection->Close();
      return;
    }
    if (std::list<Slot> finished = TakeFinished(); !finished.empty()) {
      lock.unlock();
      finished.clear();  // joins tasks that have already ended
      lock.lock();
      // The lock was released, so closing_ and the slots must be checked again.
      continue;
    }
    if (slots_.size() < limit_) break;
    if (CommandConnection* stalled = StalledConnection()) {
      stalled->MarkDropped();
      if (const std::size_t received = stalled->Received(); received > 0) {
        log_.Warn("", "command connection dropped for a newer one after %d bytes in %d ms", received,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        stalled->Accepted())
                      .count());
      }
      (void)stalled->Close();  // its read fails at once and its task ends
    }
    slot_ended_.wait(lock);
  }
  Slot& slot = slots_.emplace_back();
  slot.connection = connection.get();
  // Started under the lock, so Run cannot mark the slot finished before its task is stored. The
  // reference stays valid because list nodes never move, even when spliced.
  slot.task = std::jthread([this, &slot, connection = std::move(connection)]() mutable {
    Run(slot, std::move(connection));
  });
}

void CommandReaders::CloseAll() {
  std::list<Slot> all;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (Slot& slot : slots_) {
      if (slot.connection != nullptr && !slot.connection->Dropped()) {
        slot.connection->MarkDropped();
        (void)slot.connection->Close();
      }
    }
    // Splicing leaves slots_ empty, so the joins below need no lock.
    all.splice(all.end(), slots_);
  }
  slot_ended_.notify_all();
  all.clear();  // joins every task
}

void CommandReaders::Run(Slot& slot, std::unique_ptr<CommandConnection> connection) {
  std::optional<PendingCommand> command;
  try {
    command = read_(*connection);
  } catch (const std::exception& failure) {
    log_.Error("", failure.what(), "reading a command failed");
  }
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // Once this is cleared, no other thread can reach the connection, so the dropped flag read
    // next is final.
    slot.connection = nullptr;
    dropped = connection->Dropped();
  }
  // A dropped connection is already closed; it ends here without an answer.
  if (command && !dropped) {
    command->connection = std::move(connection);
    try {
      ready_(std::move(*command));
    } catch (const std::exception& failure) {
      log_.Error("", failure.what(), "handing on a command failed");
    }
  }
  // Released before the slot counts as finished.
  command.reset();
  connection.reset();
  {
    std::lock_guard lock(mutex_);
    slot.finished = true;
  }
  slot_ended_.notify_all();
}

CommandConnection* CommandReaders::StalledConnection() const {
  const Slot* silent = nullptr;   // sent nothing yet, accepted first
  const Slot* longest = nullptr;  // accepted first
  for (const Slot& slot : slots_) {
    const CommandConnection* connection = slot.connection;
    if (connection == nullptr || connection->Dropped()) continue;
    if (longest == nullptr || connection->Accepted() < longest->connection->Accepted()) longest = &slot;
    if (connection->Received() == 0 &&
        (silent == nullptr || connection->Accepted() < silent->connection->Accepted())) {
      silent = &slot;
    }
  }
  // If A (accepted at 1 s) has sent 10 bytes and B (2 s) and C (3 s) none, B is chosen.
  const Slot* chosen = silent != nullptr ? silent : longest;
  return chosen != nullptr ? chosen->connection : nullptr;
}

std::list<CommandReaders::Slot> CommandReaders::TakeFinished() {
  std::list<Slot> finished;
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Fetched first, because splicing moves the iterator into the other list.
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), slots_, it);
    it = next;
  }
  return finished;
}

}  // namespace quillon::agent
