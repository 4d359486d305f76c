// What lets a reading task outlive a failing reader: the reader it can replace, the pauses between
// its attempts, and the state it is in for whoever asks.
//
// A read or subscribe error does not end a rule's collection. The event log service restarts, a
// channel is cleared, the store goes away for a while: the reading task waits, makes a new reader
// that starts after the last record it took (so nothing is read twice or skipped), and goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/config_tree.h"
#include "eventlog/factory.h"
#include "support/clock.h"
#include "support/error.h"

namespace quillon::processor {

using ReaderMaker = std::function<Result<std::unique_ptr<eventlog::EventLog>>(const eventlog::ConfigTree&)>;

// A reader that can be replaced by a new one made from the same configuration, resuming after a
// given record. Close may come from another thread at any time (the generation's closing watcher):
// it closes the reader in use, and a replacement made after it is closed at once and refused.
class RenewableReader final : public eventlog::EventLog {
 public:
  RenewableReader(std::unique_ptr<eventlog::EventLog> first, eventlog::ConfigTree tree, ReaderMaker make);

  Status Open(const eventlog::EventLogState& state) override;
  Result<std::vector<eventlog::Record>> Read() override;
  Status Close() override;
  std::string Name() const override;
  // What every reader of this one has skipped, the replaced ones included.
  std::uint64_t UndecodableCount() const override;
  std::optional<std::uint64_t> OldestRecordNumber() override;

  // Closes the reader in use and puts a new, unopened one in its place: it reads every record after
  // `resume_after` (no look-back), or, without a position, selects as the first reader did. Fails
  // when the factory does and once Close has been called.
  Status Renew(std::optional<std::uint64_t> resume_after);

  // The configuration a renewal after `resume_after` makes its reader from.
  eventlog::ConfigTree TreeFor(std::optional<std::uint64_t> resume_after) const;

 private:
  std::shared_ptr<eventlog::EventLog> Current() const;

  const eventlog::ConfigTree tree_;
  const ReaderMaker make_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::shared_ptr<eventlog::EventLog> current_;
  std::uint64_t undecodable_before_ = 0;  // counted by the readers replaced
  bool closed_ = false;
};

// The pauses between a reading task's attempts: 1 s, doubling up to 60 s.
class RetryPause {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{60};

  // The pause to take now; the one after it is twice as long, up to the longest.
  std::chrono::nanoseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::nanoseconds next_ = kFirst;
};

// Where a rule's reading task stands, for the process's status. Written by the task when its state
// changes (never per record), read from any thread.
class ReaderHealth {
 public:
  enum class State { kStarting, kReading, kRetrying, kStopped };

  struct Snapshot {
    State state = State::kStarting;
    std::optional<std::string> lastError;  // the latest failure's text, kept after a recovery
    std::optional<SystemTime> lastErrorTime;
    std::uint64_t failures = 0;    // read or subscribe errors that began a retry
    std::uint64_t recoveries = 0;  // times the task read again after them
  };

  void Reading();
  void Failed(const Error& error, SystemTime when);
  void Recovered();
  void Stopped();
  Snapshot Load() const;

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

// "starting", "reading", "retrying", "stopped".
std::string_view StateName(ReaderHealth::State state);

}  // namespace quillon::processor
