// Event queries in the event-log stand-in: the structured XML query (QueryList) and the XPath
// subset the readers build, parsed once and evaluated per event.
//
// Supported: Select and Suppress elements (in one or more Query elements, all over one channel);
// the paths "*", "*[System[cond]]", "Event/System" and "Event/System[cond]"; conditions joined by
// "and" / "or" with parentheses; comparisons (=, !=, <, <=, >, >=) of EventID, Level, Task, Opcode,
// Version, EventRecordID and Keywords with a number; Provider[@Name='X'] (or @Guid), also with "or"
// inside the brackets; TimeCreated[timediff(@SystemTime) <= MS], the age of the event in
// milliseconds at the moment of evaluation; and TimeCreated[@SystemTime >= 'RFC 3339 time'], its
// creation compared with a fixed instant. Anything else is refused with ERROR_EVT_INVALID_QUERY
// rather than guessed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon::platform::standin {

// What a condition can test of an event.
struct EventFacts {
  std::string_view provider;
  std::string_view provider_guid;
  std::uint32_t event_id = 0;
  std::uint32_t version = 0;
  std::uint32_t level = 0;
  std::uint32_t task = 0;
  std::uint32_t opcode = 0;
  std::uint64_t keywords = 0;
  std::uint64_t record_id = 0;
  std::int64_t time_created_ns = 0;
};

struct QueryCondition;  // one parsed XPath expression

// The record numbers a query can select, both ends included; empty when `first` > `last`.
struct RecordRange {
  std::uint64_t first = 0;
  std::uint64_t last = ~std::uint64_t{0};
  bool Empty() const { return first > last; }
};

// Why a query was refused; carried by the refusal, whose own text is the system's message.
class QueryProblem : public ErrorDetail {
 public:
  explicit QueryProblem(std::string why) : why_(std::move(why)) {}
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

class EventQuery {
 public:
  // Parses `query`: a structured XML query (it starts with '<'), or an XPath expression over
  // `channel_path`. Failures carry ERROR_EVT_INVALID_QUERY, or ERROR_EVT_INVALID_CHANNEL_PATH
  // for an XPath expression without a channel.
  static Result<EventQuery> Parse(std::string_view channel_path, std::string_view query);

  // The one channel the query reads.
  const std::string& Channel() const { return channel_; }
  // Whether the event is selected and not suppressed, `now_ns` being the moment of evaluation.
  bool Matches(const EventFacts& event, std::int64_t now_ns) const;
  // The record numbers outside of which no event is selected, from the query's EventRecordID
  // conditions (every record when they do not narrow it): a reader seeks the first of them through
  // the records' keys instead of testing every event before it, as a log file's record ranges per
  // chunk let the system do.
  const RecordRange& Records() const { return records_; }

 private:
  struct Group {
    std::vector<std::shared_ptr<const QueryCondition>> selects;
    std::vector<std::shared_ptr<const QueryCondition>> suppresses;
  };
  std::string channel_;
  std::vector<Group> groups_;
  RecordRange records_;
};

}  // namespace quillon::platform::standin
