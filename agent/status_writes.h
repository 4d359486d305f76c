// Coalesced writes of the status file.
//
// A delivery the agent accepts asks for a write instead of making it: the writer task writes at most
// once per interval (100 ms), whatever the number of requests in between, and Flush (called as the
// delivery tasks end) writes what is still asked for at once. Since a checkpoint never passes a record
// that is not handled, a later write only widens what a crash delivers again, never what is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.h"
#include "support/error.h"

namespace quillon::agent {

inline constexpr std::chrono::milliseconds kStatusWriteInterval{100};

class StatusWrites {
 public:
  using Write = std::function<Status()>;
  StatusWrites(Write write, std::chrono::nanoseconds interval = kStatusWriteInterval);
  // Stops the writer task and writes what is still asked for.
  ~StatusWrites();
  StatusWrites(const StatusWrites&) = delete;
  StatusWrites& operator=(const StatusWrites&) = delete;

  // Asks for a write; a failure is logged on `log` with `transaction_id` (" Error while writing to
  // the file").
  void Request(logging::Log& log, const std::string& transaction_id);
  // Writes now when a write is asked for.
  void Flush();
  // Writes made so far.
  std::uint64_t Writes() const;

 private:
  void Run(std::stop_token stop);
  // Writes when asked for; the caller holds write_mutex_.
  void WriteIfAsked(std::unique_lock<std::mutex>& lock);

  const Write write_;
  const std::chrono::nanoseconds interval_;
  std::mutex write_mutex_;  // one write at a time
  mutable std::mutex mutex_;
  std::condition_variable_any asked_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  std::uint64_t writes_ = 0;
  logging::Log* log_ = nullptr;
  std::string transaction_id_;
  std::jthread writer_;
};

}  // namespace quillon::agent
