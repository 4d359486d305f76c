#include "agent/status_writes.h"

#include <exception>

namespace quillon::agent {

StatusWrites::StatusWrites(Write write, std::chrono::nanoseconds interval)
    : write_(std::move(write)), interval_(interval) {}

StatusWrites::~StatusWrites() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  Flush();
}

void StatusWrites::Request(logging::Log& log, const std::string& transaction_id) {
  std::lock_guard lock(mutex_);
  pending_ = true;
  if (log_ != &log || transaction_id_ != transaction_id) {
    log_ = &log;
    transaction_id_ = transaction_id;
  }
  if (!writer_.joinable()) {
    try {
      writer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      // No task to be had: the next Flush writes.
      return;
    }
  }
  asked_.notify_one();
}

void StatusWrites::Flush() {
  std::lock_guard write_lock(write_mutex_);
  std::unique_lock lock(mutex_);
  WriteIfAsked(lock);
}

std::uint64_t StatusWrites::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void StatusWrites::WriteIfAsked(std::unique_lock<std::mutex>& lock) {
  if (!pending_) return;
  pending_ = false;
  logging::Log* log = log_;
  const std::string transaction_id = transaction_id_;
  lock.unlock();
  // The write runs on the writer task or in a destructor: nothing it throws may leave it.
  Status written = Ok();
  try {
    written = write_();
  } catch (const std::exception& failure) {
    written = Fail(failure.what());
  } catch (...) {
    written = Fail("unknown exception");
  }
  if (!written && log != nullptr) log->Error(transaction_id, written.error(), " Error while writing to the file");
  lock.lock();
  last_write_ = std::chrono::steady_clock::now();
  ++writes_;
}

void StatusWrites::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!asked_.wait(lock, stop, [&] { return pending_; })) return;
    // At most one write per interval: requests in between ride along with the next one.
    const auto due = last_write_ + interval_;
    if (asked_.wait_until(lock, stop, due, [] { return false; }); stop.stop_requested()) return;
    lock.unlock();
    {
      std::lock_guard write_lock(write_mutex_);
      std::unique_lock again(mutex_);
      WriteIfAsked(again);
    }
    lock.lock();
  }
}

}  // namespace quillon::agent
