// Per-channel delivery checkpoints: the record id a restart resumes after.
//
// A channel's checkpoint is the highest record id below which every record of the channel that this
// process read has been handled: delivered to the agent with a 200 answer, or not kept (not selected,
// filtered out, or refused by the agent with another answer). A record that waits in the postponing
// table, the event queue, a flush batch or an unanswered request holds the checkpoint back; so does a
// delivery that got no answer at all, for the rest of the run, so that a restart reads it again.
//
// Every reading task registers a lane with the tracker for its channel. The lane hands out one ticket
// per kept record, in reading order; the ticket travels with the event to the delivery side, which
// completes it after the agent's answer. Records that are not kept are marked handled at once. The
// lane keeps its outstanding records in a queue and advances past the completed front, so a record
// costs O(1) amortised. Several lanes on one channel (several rules, or a reload's old and new
// readers) give the channel the lowest of their checkpoints.
//
// Channels are matched without regard to letter case, as the event log matches them; an entry keeps
// the name its reader reports. Per channel the tracker also counts what happened to the records it
// saw: read, kept, delivered, refused, lost to the log's retention, and delivered again after a crash.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/status_file.h"
#include "log/logger.h"

namespace quillon::config {

// What happened to the records of one channel in this process.
struct ChannelCounts {
  std::uint64_t read = 0;
  std::uint64_t kept = 0;
  std::uint64_t delivered = 0;
  std::uint64_t refused = 0;
  std::uint64_t lostToRetention = 0;
  std::uint64_t redelivered = 0;  // delivered again after a crash: at or below what the last run read

  bool operator==(const ChannelCounts&) const = default;
};

struct ChannelCountsEntry {
  std::string channel;
  ChannelCounts counts;
};

class CheckpointLane;

// One kept record's claim on its lane.
struct CheckpointTicket {
  std::shared_ptr<CheckpointLane> lane;
  std::uint64_t sequence = 0;
};

// The tickets of the records one outgoing event stands for (a folded entry or a batch's event carries
// those of every record folded into it). Copies share the claims: completing a ticket twice counts
// once. Tickets play no part in an event's content, so two sets always compare equal.
class CheckpointTickets {
 public:
  CheckpointTickets() = default;
  explicit CheckpointTickets(CheckpointTicket ticket) { tickets_.push_back(std::move(ticket)); }

  void Add(CheckpointTicket ticket) { tickets_.push_back(std::move(ticket)); }
  // Takes over the tickets of `other`, leaving it empty.
  void Merge(CheckpointTickets&& other);
  void Merge(const CheckpointTickets& other);
  bool Empty() const { return tickets_.empty(); }
  std::size_t Size() const { return tickets_.size(); }
  void Clear() { tickets_.clear(); }

  // The agent answered 200: the records are handled and counted as delivered.
  void CompleteDelivered() const;
  // The agent answered with another status: the records are handled (never sent again) and counted
  // as refused.
  void CompleteRefused() const;
  // The records were taken by a reading task that gave up before handing them over: they count as not
  // read, and a reader that starts again on the channel reads them again.
  void Abandon() const;

  bool operator==(const CheckpointTickets&) const { return true; }

 private:
  std::vector<CheckpointTicket> tickets_;
};

// The counters of one channel, shared by its lanes. Atomics: the per-record path takes no lock.
struct ChannelCounters {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> kept{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> lostToRetention{0};
  std::atomic<std::uint64_t> redelivered{0};
  // Records above `resumedAfter` and at or below `previousRunRead` (the status file's checkpoint and
  // the highest record the last run had read) that are delivered count as delivered again.
  std::atomic<std::uint64_t> resumedAfter{0};
  std::atomic<std::uint64_t> previousRunRead{0};

  ChannelCounts Load() const;
};

// The records one reading task has taken from its channel, in reading order.
class CheckpointLane : public std::enable_shared_from_this<CheckpointLane> {
 public:
  CheckpointLane(std::shared_ptr<ChannelCounters> counters, std::optional<std::uint64_t> start);

  // Where the lane started: after this record id; none when it reads from a look-back window.
  std::optional<std::uint64_t> Start() const { return start_; }

  // A record read and kept: its ticket, to be completed by the delivery side.
  CheckpointTicket Take(std::uint64_t record_id);
  // A record read and not kept: handled at once.
  void Pass(std::uint64_t record_id);
  // Records the log dropped before this lane could read them.
  void CountLost(std::uint64_t records);

  // The record id below which everything this lane took is handled; none before it knows a position.
  std::optional<std::uint64_t> Checkpoint() const;
  // Where a reader taking over from this lane starts: after the last record taken and not abandoned.
  std::optional<std::uint64_t> ReadFrontier() const;
  // The highest record id taken.
  std::optional<std::uint64_t> HighestTaken() const;
  // Whether tickets are still outstanding.
  bool Pending() const;
  bool Retired() const;

 private:
  friend class CheckpointTickets;
  friend class CheckpointTracker;
  enum class State : std::uint8_t { kPending, kDone };
  struct Slot {
    std::uint64_t record_id;
    State state;
  };
  void Complete(std::uint64_t sequence, bool delivered);
  void AbandonTicket(std::uint64_t sequence);
  // Pops the handled front; under mutex_.
  void AdvanceLocked();
  void Retire();

  const std::shared_ptr<ChannelCounters> counters_;
  const std::optional<std::uint64_t> start_;
  std::string channel_key_;  // set by the tracker that registered the lane
  std::string rule_key_;

  mutable std::mutex mutex_;
  std::deque<Slot> slots_;
  std::uint64_t front_sequence_ = 0;  // sequence number of slots_.front()
  std::optional<std::uint64_t> handled_;
  std::optional<std::uint64_t> taken_;
  std::uint64_t cap_ = UINT64_MAX;  // below the first abandoned record
  bool retired_ = false;
};

// The checkpoints of every channel this process knows: seeded from the status file, moved by the lanes.
class CheckpointTracker {
 public:
  // Forgets everything.
  void Reset();
  // The status file's entries: resume points of channels not yet read (a later entry for the same
  // channel, in any letter case, wins).
  void Seed(const std::vector<LastEvtAccess>& entries);

  // Where a new reader of `channel` for the rule `rule_key` starts, and its lane. A channel read
  // before in this process resumes where that reading stopped (the same rule's reader, else the
  // furthest of the channel's), so records taken already are not read again; a channel not read yet
  // starts after the seeded record id, or from its look-back window (no start) without one.
  std::shared_ptr<CheckpointLane> Register(std::string_view channel, std::string_view rule_key);
  // The reading task of `lane` ended: its outstanding tickets still count until completed.
  void Retire(const std::shared_ptr<CheckpointLane>& lane);
  // The name the reader reports for the channel of `lane` (kept in the status file).
  void NameChannel(const std::shared_ptr<CheckpointLane>& lane, std::string_view reported);

  // Every channel's checkpoint, for the status file; channels without a known position are left out.
  std::vector<LastEvtAccess> Checkpoints() const;
  // Every channel's counts, by channel name.
  std::vector<ChannelCountsEntry> Counts() const;

 private:
  struct ChannelState {
    std::string name;
    std::optional<std::uint64_t> seeded;
    std::uint64_t seeded_read = 0;
    std::shared_ptr<ChannelCounters> counters = std::make_shared<ChannelCounters>();
    std::vector<std::shared_ptr<CheckpointLane>> lanes;
    // Where each rule's last reader stopped, and the lowest checkpoint of retired lanes that no live
    // lane replaced.
    std::map<std::string, std::uint64_t, std::less<>> frontiers;
    std::optional<std::uint64_t> parked;
    std::uint64_t highest_read = 0;  // the highest record read, by this run or (seeded) the last
    bool read = false;               // a lane has been registered
  };
  ChannelState& ChannelLocked(std::string_view channel);
  std::optional<std::uint64_t> CheckpointLocked(ChannelState& state) const;

  mutable std::mutex mutex_;
  // By the channel name lower-cased.
  mutable std::map<std::string, ChannelState, std::less<>> channels_;
};

// The process's checkpoints.
CheckpointTracker& ProcessCheckpoints();

// Logs every channel's counts, one INFO line per channel.
void LogChannelCounts(const CheckpointTracker& tracker, logging::Log& log, std::string_view transaction_id);

// The channel name as the tracker compares it: ASCII letters lower-cased.
std::string ChannelKey(std::string_view channel);

}  // namespace quillon::config
