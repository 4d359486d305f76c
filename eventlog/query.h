// The structured XML query that selects a channel's events by age, event id, level and provider.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/error.h"

namespace quillon::eventlog {

struct Query {
  std::string Log;                          // channel name or path; required
  std::chrono::nanoseconds IgnoreOlder{0};  // older events are not selected; <= 0 selects all ages
  std::string EventID;                      // "4624, 4625, 1000-2000, -1003"; empty selects all ids
  std::string Level;                        // "error, warning" or numbers 0 to 5; empty selects all levels
  std::vector<std::string> Provider;        // provider names; empty selects all providers
  // Events created before this instant are not selected; takes the place of IgnoreOlder when set, so
  // that a look-back measured once does not shrink while a backlog is read.
  std::optional<SystemTime> CreatedSince;
};

// The query text:
//   <QueryList>
//     <Query Id="0">
//       <Select Path="Log">*[System[cond and cond ...]]</Select>
//       <Suppress Path="Log">*[System[(excluded ids)]]</Suppress>
//     </Query>
//   </QueryList>
// Every bad setting is reported at once, as one error that lists them ("2 errors: ...; ...").
Result<std::string> Build(const Query& query);

}  // namespace quillon::eventlog
