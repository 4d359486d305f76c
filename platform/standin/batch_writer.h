// Appends events to the store in batches on a thread of its own, so that reading and parsing the
// next events goes on while a batch is being written: an import then takes about as long as the
// slower of the two halves instead of both together.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/standin/event_store.h"
#include "support/channel.h"
#include "support/error.h"

namespace quillon::platform::standin {

class BatchWriter {
 public:
  // Each batch is written in one transaction, as `EventStore::Append` writes it.
  BatchWriter(EventStore& store, AppendOptions options, std::size_t batch_size);
  // Abandons what has not been handed over yet.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Adds one event; a full batch is handed to the writing thread, waiting while the batch before
  // it is still queued. Fails with the error of an earlier batch, after which nothing more is written.
  Status Add(EventDocument event);
  // Writes the events added so far and waits for them: the count of events written, or the first
  // batch's error (the batches before it stay written).
  Result<std::size_t> Finish();
  // Waits for the batches handed over and drops the one being gathered: the count of events
  // written. For an input that turned out bad part-way.
  std::size_t Abandon();
  // The first failure, if any: nothing is written after it.
  std::optional<Error> Failure();

 private:
  void Write(std::vector<EventDocument>& batch) noexcept;
  // Passes the gathered batch to the writing thread (or writes it here when there is none).
  void HandOver();
  void Stop();

  EventStore& store_;
  const AppendOptions options_;
  const std::size_t batch_size_;
  std::vector<EventDocument> gathering_;
  Channel<std::vector<EventDocument>> handed_over_{1};
  Channel<std::vector<EventDocument>> written_batches_{2};  // back to be freed by the gathering thread
  std::thread thread_;
  std::atomic<bool> failed_ = false;
  std::mutex mutex_;  // guards the two below
  std::size_t written_ = 0;
  std::optional<Error> failure_;
};

}  // namespace quillon::platform::standin
