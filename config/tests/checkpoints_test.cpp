#include "config/checkpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::config {
namespace {

std::vector<LastEvtAccess> SortedByChannel(std::vector<LastEvtAccess> entries) {
  std::ranges::sort(entries, {}, &LastEvtAccess::ChannelName);
  return entries;
}

std::optional<std::uint64_t> CheckpointOf(const CheckpointTracker& tracker, std::string_view channel) {
  for (const LastEvtAccess& entry : tracker.Checkpoints()) {
    if (ChannelKey(entry.ChannelName) == ChannelKey(channel)) return entry.RecordID;
  }
  return std::nullopt;
}

ChannelCounts CountsOf(const CheckpointTracker& tracker, std::string_view channel) {
  for (const ChannelCountsEntry& entry : tracker.Counts()) {
    if (entry.channel == channel) return entry.counts;
  }
  return {};
}

// One lane resumed after record 10 reads records 11 to 15; 13 is not kept. The steps complete the
// kept records in different orders; after each step the channel's checkpoint is as listed.
TEST(CheckpointLane, TheCheckpointStopsBelowTheFirstRecordNotHandled) {
  enum Outcome { kDelivered, kRefused };
  struct Step {
    std::uint64_t record;
    Outcome outcome;
    std::uint64_t checkpoint;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"in reading order",
       {{11, kDelivered, 11}, {12, kDelivered, 13}, {14, kDelivered, 14}, {15, kDelivered, 15}}},
      {"last first", {{15, kDelivered, 10}, {14, kDelivered, 10}, {12, kDelivered, 10}, {11, kDelivered, 15}}},
      {"a refusal is handled", {{11, kRefused, 11}, {12, kDelivered, 13}, {15, kRefused, 13}, {14, kRefused, 15}}},
      {"middle first", {{12, kDelivered, 10}, {11, kDelivered, 13}, {15, kDelivered, 13}, {14, kDelivered, 15}}},
  };
  for (const Case& c : cases) {
    CheckpointTracker tracker;
    tracker.Seed({{"System", 10}});
    auto lane = tracker.Register("System", "rule");
    ASSERT_EQ(lane->Start(), 10u) << c.name;
    std::map<std::uint64_t, CheckpointTickets> tickets;
    for (std::uint64_t id = 11; id <= 15; ++id) {
      if (id == 13) {
        lane->Pass(id);
      } else {
        tickets[id] = CheckpointTickets(lane->Take(id));
      }
    }
    EXPECT_EQ(CheckpointOf(tracker, "System"), 10u) << c.name;
    for (const Step& step : c.steps) {
      if (step.outcome == kDelivered) {
        tickets[step.record].CompleteDelivered();
      } else {
        tickets[step.record].CompleteRefused();
      }
      EXPECT_EQ(CheckpointOf(tracker, "System"), step.checkpoint) << c.name << ", after " << step.record;
    }
  }
}

TEST(CheckpointLane, CompletingACopyTwiceCountsOnce) {
  CheckpointTracker tracker;
  tracker.Seed({{"System", 0}});
  auto lane = tracker.Register("System", "rule");
  CheckpointTickets ticket(lane->Take(1));
  CheckpointTickets copy = ticket;
  ticket.CompleteDelivered();
  copy.CompleteDelivered();
  copy.CompleteRefused();
  EXPECT_EQ(CountsOf(tracker, "System"), (ChannelCounts{.read = 1, .kept = 1, .delivered = 1}));
  EXPECT_EQ(CheckpointOf(tracker, "System"), 1u);
}

// A folded entry carries the tickets of every record folded into it: nothing it holds is passed
// until it is answered.
TEST(CheckpointTickets, AFoldedEntryHoldsEveryRecordFoldedIntoIt) {
  CheckpointTracker tracker;
  tracker.Seed({{"Security", 100}});
  auto lane = tracker.Register("Security", "rule");
  CheckpointTickets folded(lane->Take(101));
  CheckpointTickets lone(lane->Take(102));
  folded.Merge(CheckpointTickets(lane->Take(103)));
  lone.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "Security"), 100u);
  folded.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "Security"), 103u);
  EXPECT_EQ(folded.Size(), 2u);
}

TEST(CheckpointTracker, SeveralRulesOnOneChannelGiveTheLowestOfTheirCheckpoints) {
  CheckpointTracker tracker;
  tracker.Seed({{"Application", 50}});
  auto logons = tracker.Register("Application", "logons");
  auto errors = tracker.Register("Application", "errors");
  CheckpointTickets slow(logons->Take(51));
  logons->Pass(52);
  errors->Pass(51);
  CheckpointTickets fast(errors->Take(52));
  errors->Pass(53);
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 50u);
  fast.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 50u);
  slow.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 52u);
  logons->Pass(53);
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 53u);
}

// The event log matches channel names without regard to case; the entry keeps the reader's name.
TEST(CheckpointTracker, ChannelNamesMatchWithoutRegardToCase) {
  CheckpointTracker tracker;
  tracker.Seed({{"Microsoft-Windows-PowerShell/Operational", 700}, {"security", 9}});
  auto powershell = tracker.Register("Microsoft-Windows-Powershell/Operational", "rule");
  EXPECT_EQ(powershell->Start(), 700u);
  auto security = tracker.Register("Security", "rule");
  EXPECT_EQ(security->Start(), 9u);
  tracker.NameChannel(security, "Security");
  security->Pass(10);
  EXPECT_EQ(SortedByChannel(tracker.Checkpoints()),
            (std::vector<LastEvtAccess>{{"Microsoft-Windows-PowerShell/Operational", 700}, {"Security", 10}}));
}

TEST(CheckpointTracker, ChannelsNotReadKeepTheirSeededRecordAndUnknownOnesAreLeftOut) {
  CheckpointTracker tracker;
  tracker.Seed({{"System", 5}, {"System", 8}, {"Setup", 3}});
  auto fresh = tracker.Register("Application", "rule");  // no resume point: read from the look-back
  EXPECT_FALSE(fresh->Start());
  EXPECT_EQ(SortedByChannel(tracker.Checkpoints()), (std::vector<LastEvtAccess>{{"Setup", 3}, {"System", 8}}));
  CheckpointTickets first(fresh->Take(40));
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 39u);
  first.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "Application"), 40u);
}

// A reload: the old reader's records in flight keep their tickets, the new reader starts after the
// last record the old one took, and records it took but never handed over are read again.
TEST(CheckpointTracker, ARestartedReaderResumesWhereTheProcessIs) {
  CheckpointTracker tracker;
  tracker.Seed({{"System", 10}});
  auto old_lane = tracker.Register("System", "rule");
  CheckpointTickets delivered(old_lane->Take(11));
  CheckpointTickets in_flight(old_lane->Take(12));
  old_lane->Pass(13);
  CheckpointTickets abandoned(old_lane->Take(14));
  abandoned.Merge(CheckpointTickets(old_lane->Take(15)));
  delivered.CompleteDelivered();
  abandoned.Abandon();
  tracker.Retire(old_lane);
  EXPECT_EQ(CheckpointOf(tracker, "System"), 11u);

  auto new_lane = tracker.Register("System", "rule");
  EXPECT_EQ(new_lane->Start(), 13u);  // 14 and 15 were never handed over
  auto other_rule = tracker.Register("System", "another rule");
  EXPECT_EQ(other_rule->Start(), 13u);
  EXPECT_EQ(CheckpointOf(tracker, "System"), 11u);  // 12 is still on its way
  in_flight.CompleteDelivered();
  EXPECT_EQ(CheckpointOf(tracker, "System"), 13u);
  new_lane->Pass(14);
  other_rule->Pass(14);
  EXPECT_EQ(CheckpointOf(tracker, "System"), 14u);
  // Abandoned records count as not read.
  EXPECT_EQ(CountsOf(tracker, "System"), (ChannelCounts{.read = 5, .kept = 2, .delivered = 2}));
}

// A channel whose rules were all deleted keeps the position its last readers reached.
TEST(CheckpointTracker, AChannelNoLongerReadKeepsItsLastPosition) {
  CheckpointTracker tracker;
  tracker.Seed({{"System", 10}});
  auto lane = tracker.Register("System", "rule");
  lane->Pass(11);
  CheckpointTickets held(lane->Take(12));
  tracker.Retire(lane);
  EXPECT_EQ(CheckpointOf(tracker, "System"), 11u);
  held.CompleteRefused();
  EXPECT_EQ(CheckpointOf(tracker, "System"), 12u);
  EXPECT_EQ(CheckpointOf(tracker, "System"), 12u);  // the finished lane's position is kept
}

TEST(CheckpointTracker, RecordsReadBeforeACrashAndDeliveredAgainAreCounted) {
  CheckpointTracker tracker;
  // The last run handled up to 20 and had read up to 23 when it ended.
  tracker.Seed({{"System", 20, 23}});
  auto lane = tracker.Register("System", "rule");
  for (std::uint64_t id = 21; id <= 25; ++id) CheckpointTickets(lane->Take(id)).CompleteDelivered();
  lane->CountLost(4);
  EXPECT_EQ(CountsOf(tracker, "System"),
            (ChannelCounts{.read = 5, .kept = 5, .delivered = 5, .lostToRetention = 4, .redelivered = 3}));
  // The highest record read is written beside the checkpoint only while records are on their way.
  CheckpointTickets on_its_way(lane->Take(26));
  lane->Pass(27);
  EXPECT_EQ(tracker.Checkpoints(), (std::vector<LastEvtAccess>{{"System", 25, 27}}));
  on_its_way.CompleteDelivered();
  EXPECT_EQ(tracker.Checkpoints(), (std::vector<LastEvtAccess>{{"System", 27}}));
}

TEST(CheckpointTracker, ReadersAndDeliveriesOnOtherThreadsAgreeOnTheEnd) {
  CheckpointTracker tracker;
  tracker.Seed({{"Channel", 0}});
  auto lane = tracker.Register("Channel", "rule");
  constexpr std::uint64_t kRecords = 20000;
  std::vector<CheckpointTickets> handed_over;
  std::mutex mutex;
  std::thread reader([&] {
    for (std::uint64_t id = 1; id <= kRecords; ++id) {
      if (id % 3 == 0) {
        lane->Pass(id);
        continue;
      }
      std::lock_guard lock(mutex);
      handed_over.emplace_back(lane->Take(id));
    }
  });
  std::uint64_t delivered = 0;
  std::uint64_t last_seen = 0;
  while (delivered < kRecords - kRecords / 3) {
    std::vector<CheckpointTickets> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(handed_over);
    }
    for (CheckpointTickets& tickets : batch) tickets.CompleteDelivered();
    delivered += batch.size();
    const std::uint64_t now = CheckpointOf(tracker, "Channel").value_or(0);
    EXPECT_GE(now, last_seen);  // never moves back
    last_seen = now;
  }
  reader.join();
  EXPECT_EQ(CheckpointOf(tracker, "Channel"), kRecords);
}

}  // namespace
}  // namespace quillon::config
