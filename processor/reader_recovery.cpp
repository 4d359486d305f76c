/*
 * Keeps a reading task going across reader failures: a stable object swaps in new readers behind
 * it, pauses between attempts grow, and the task's state is kept for other threads. Calls on the
 * reader copy the shared pointer under the mutex and run after the lock is released, so a long
 * Read holds up neither Close nor Renew. Renew tests closed_ before and after making the new
 * reader, because Close may run in between. RetryPause has no lock and so belongs to one thread,
 * while ReaderHealth guards its snapshot with its own mutex.
 */
#include "processor/reader_recovery.h"

#include <algorithm>
#include <utility>

namespace quillon::processor {

// Members are initialised in the order they are declared, so name_ is read from `first` before
// current_ takes `first` over. Declaring name_ below current_ would read through a null pointer.
RenewableReader::RenewableReader(std::unique_ptr<eventlog::EventLog> first, eventlog::ConfigTree tree,
                                 ReaderMaker make)
    : tree_(std::move(tree)), make_(std::move(make)), name_(first->Name()), current_(std::move(first)) {}

std::shared_ptr<eventlog::EventLog> RenewableReader::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status RenewableReader::Open(const eventlog::EventLogState& state) {
  return Current()->Open(state);
}

Result<std::vector<eventlog::Record>> RenewableReader::Read() {
  return Current()->Read();
}

Status RenewableReader::Close() {
  std::shared_ptr<eventlog::EventLog> reader;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reader = current_;
  }
  return reader->Close();
}

std::string RenewableReader::Name() const {
  return name_;
}

std::uint64_t RenewableReader::UndecodableCount() const {
  std::lock_guard lock(mutex_);
  // Renew adds the old count and swaps the reader under this same lock, so a total taken during a
  // renewal does not include the old reader twice.
  return undecodable_before_ + current_->UndecodableCount();
}

std::optional<std::uint64_t> RenewableReader::OldestRecordNumber() {
  return Current()->OldestRecordNumber();
}

eventlog::ConfigTree RenewableReader::TreeFor(std::optional<std::uint64_t> resume_after) const {
  eventlog::ConfigTree tree = tree_;
  if (resume_after) {
    tree.Set("record_id", *resume_after);
    // A known position is never cut by the look-back, as at a reload.
    tree.Set("ignore_older", std::chrono::nanoseconds::zero());
  }
  return tree;
}

Status RenewableReader::Renew(std::optional<std::uint64_t> resume_after) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(name_ + ": the reader is closed");
  }
  auto made = make_(TreeFor(resume_after));
  if (!made) return Fail(std::move(made.error()));
  std::shared_ptr<eventlog::EventLog> fresh = std::move(*made);
  std::shared_ptr<eventlog::EventLog> replaced;
  {
    std::lock_guard lock(mutex_);
    // If Close ran while make_ was at work, the swap is skipped, and the null `replaced` tells the
    // code below to give the new reader up.
    if (!closed_) {
      undecodable_before_ += current_->UndecodableCount();
      replaced = std::exchange(current_, fresh);
    }
  }
  if (!replaced) {
    // Closed while the new reader was being made: it is never used.
    (void)fresh->Close();
    return Fail(name_ + ": the reader is closed");
  }
  // The replaced reader failed; whatever its close says adds nothing to that.
  (void)replaced->Close();
  return Ok();
}

std::chrono::nanoseconds RetryPause::Next() {
  const std::chrono::nanoseconds pause = next_;
  // Successive calls give 1, 2, 4, 8, 16 and 32 s, then 60 s, as 64 is cut to kLongest.
  next_ = std::min<std::chrono::nanoseconds>(next_ * 2, kLongest);
  return pause;
}

void ReaderHealth::Reading() {
  std::lock_guard lock(mutex_);
  snapshot_.state = State::kReading;
}

void ReaderHealth::Failed(const Error& error, SystemTime when) {
  std::lock_guard lock(mutex_);
  // Repeated failures within one retry count once: three failed attempts in a row add 1 to
  // failures, while lastError and its time follow the latest.
  if (snapshot_.state != State::kRetrying) ++snapshot_.failures;
  snapshot_.state = State::kRetrying;
  snapshot_.lastError = error.Text();
  snapshot_.lastErrorTime = when;
}

void ReaderHealth::Recovered() {
  std::lock_guard lock(mutex_);
  snapshot_.state = State::kReading;
  ++snapshot_.recoveries;
}

void ReaderHealth::Stopped() {
  std::lock_guard lock(mutex_);
  snapshot_.state = State::kStopped;
}

ReaderHealth::Snapshot ReaderHealth::Load() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::string_view StateName(ReaderHealth::State state) {
  switch (state) {
    case ReaderHealth::State::kStarting:
      return "starting";
    case ReaderHealth::State::kReading:
      return "reading";
    case ReaderHealth::State::kRetrying:
      return "retrying";
    case ReaderHealth::State::kStopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace quillon::processor
