// Events a reader read but could not decode (XML that does not parse or is no event, a time that
// cannot be read, a record whose strings run past its end, ...). Each is counted, and the process log
// gets a WARN line naming the channel, the record id and the reason, at most once per channel and
// minute (the next line tells how many came in between), so that a log full of broken records neither
// floods the log nor passes unseen. Collection goes on with the next event.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "support/clock.h"

namespace quillon::eventlog {

inline constexpr std::chrono::minutes kUndecodableWarnInterval{1};

// Which channels had a WARN line when, shared by every reader of the process, so that two readers
// of one channel (two rules on it) write one line per minute between them.
class UndecodableWarnings {
 public:
  // The process's table.
  static UndecodableWarnings& Process();

  // True when a line for `channel` (compared without regard to letter case, as the event log names
  // channels) may be written at `now`; then it is marked as written.
  bool TakeTurn(std::string_view channel, SystemTime now);

 private:
  std::mutex mutex_;
  std::map<std::string, SystemTime, std::less<>> last_;
};

// One reader's account of the events it could not decode.
class UndecodableEvents {
 public:
  // `log`, `clock` and `warnings` must outlive this object; null ones are the process's.
  UndecodableEvents(std::string channel, logging::Log* log, const Clock* clock,
                    UndecodableWarnings* warnings);

  // Counts one event and writes the WARN line when the channel's turn has come. `record_id` is the
  // event's record id when it could still be read.
  void Report(std::optional<std::uint64_t> record_id, std::string_view reason);
  // How many events were reported.
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::string channel_;
  logging::Log& log_;
  const Clock& clock_;
  UndecodableWarnings& warnings_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> reported_at_last_line_{0};
};

// The number in an EventRecordID element of an event's text, found without parsing it (the text is
// what failed to parse); nothing when there is none.
std::optional<std::uint64_t> RecordIdInText(std::string_view xml);

}  // namespace quillon::eventlog
