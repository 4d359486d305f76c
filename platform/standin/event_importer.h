// Imports event documents into the store in batches, parsing and writing on threads of their own:
// the caller only hands over each document's text, batches are parsed on one or more threads, and a
// writing thread appends them in the order they were handed over. An import then takes about as
// long as the slowest of splitting the input, parsing a share of it and writing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/standin/event_store.h"
#include "support/channel.h"
#include "support/error.h"

namespace quillon::platform::standin {

// Where an event's text came from, for messages: the index of the input among those imported and
// the event's place in it (its number, or its line).
struct EventOrigin {
  std::size_t input = 0;
  std::size_t position = 0;
};

// What stopped an import: an event whose text could not be parsed, or a batch that could not be
// written (with the event it failed at, when the failure was about one event).
struct ImportFailure {
  enum class Kind { kBadEvent, kNotWritten };
  Kind kind;
  std::optional<EventOrigin> event;  // always set for kBadEvent
  Error error;
};

class EventImporter {
 public:
  // Each batch of `batch_size` events is written in one transaction, as `EventStore::Append`
  // writes it; `parsers` threads parse (at least one).
  EventImporter(EventStore& store, AppendOptions options, std::size_t batch_size, std::size_t parsers);
  // Abandons what has not been handed over yet.
  ~EventImporter();
  EventImporter(const EventImporter&) = delete;
  EventImporter& operator=(const EventImporter&) = delete;

  // The parsing threads to use on this machine: one per core but the one the writing thread
  // needs, at least one and at most four (the writing thread bounds an import on two cores).
  static std::size_t DefaultParsers();

  // Adds the text of one event document (copied); a full batch is handed over to be parsed and
  // written, waiting while as many batches as the import holds at once are on their way. Fails
  // once an event turned out bad or a batch failed to be written: nothing is written after that.
  Status Add(std::string_view xml, EventOrigin origin);
  // Hands over the events added so far and waits for everything to be written: the count of events
  // written, or the failure. Every event before the failure is written: the one a failure is about,
  // and every one after it, are not. Also for an input that turned out bad part-way: what was added
  // before it is kept.
  Result<std::size_t> Finish();
  // The events written so far: after Finish, exactly those before the failure.
  std::size_t Written();

  // What stopped the import: the first failure in input order.
  std::optional<ImportFailure> Failure();

 private:
  struct Batch;
  struct Parser;

  void ParseLoop(Parser& parser) noexcept;
  void WriteLoop() noexcept;
  void ParseBatch(Batch& batch) noexcept;
  void WriteBatch(Batch& batch) noexcept;
  void HandOver();
  void Stop();
  // Keeps `failure` of the batch numbered `sequence` when no earlier batch failed.
  void NoteFailure(std::size_t sequence, ImportFailure failure);
  Error FailureError();

  EventStore& store_;
  const AppendOptions options_;
  const std::size_t batch_size_;

  std::vector<std::unique_ptr<Batch>> batches_;  // every batch the import holds, reused
  Batch* gathering_ = nullptr;                   // the one being filled by Add
  std::size_t next_sequence_ = 0;
  Channel<Batch*> free_batches_;
  Channel<Batch*> to_write_;  // in the order handed over
  std::vector<std::unique_ptr<Parser>> parsers_;
  std::thread writer_;
  bool threaded_ = false;  // false when no thread could be started: the caller does it all
  bool stopped_ = false;

  std::atomic<bool> failed_ = false;
  std::mutex mutex_;  // guards the fields below and every batch's `parsed`
  std::condition_variable parsed_;
  std::size_t written_ = 0;
  std::optional<std::size_t> failed_sequence_;  // the batch of failure_
  std::optional<ImportFailure> failure_;
};

}  // namespace quillon::platform::standin
