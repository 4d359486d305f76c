/*
 * Turns answers that arrive in no fixed order into one record id per channel to resume after. A
 * lane gives its records consecutive sequence numbers, and a ticket carries its number back so
 * that the slot is found by subtraction. As slots at the front finish, the lane's position moves
 * up, and the tracker combines the positions of a channel's lanes when the status entries are
 * asked for. Tracker methods lock the tracker's mutex first and a lane's second; lanes do not call
 * back into the tracker, and that order must stay.
 */
#include "config/checkpoints.h"

#include <algorithm>
#include <ranges>

namespace quillon::config {
namespace {

// A missing value means "no position known", not zero, so it gives way to the other: none and 7
// give 7, while 5 and 7 give 5.
std::optional<std::uint64_t> Lowest(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// Bytes outside A-Z, those of UTF-8 sequences included, pass unchanged, so the key does not depend
// on the locale.
std::string ChannelKey(std::string_view channel) {
  std::string key(channel);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// ---- Tickets --------------------------------------------------------------------------------------

void CheckpointTickets::Merge(CheckpointTickets&& other) {
  if (tickets_.empty()) {
    tickets_ = std::move(other.tickets_);
  } else {
    tickets_.insert(tickets_.end(), std::make_move_iterator(other.tickets_.begin()),
                    std::make_move_iterator(other.tickets_.end()));
  }
  // After the element-wise move the vector still holds tickets whose lane pointers are null;
  // completing one of those would dereference null.
  other.tickets_.clear();
}

void CheckpointTickets::Merge(const CheckpointTickets& other) {
  tickets_.insert(tickets_.end(), other.tickets_.begin(), other.tickets_.end());
}

// The set keeps its tickets afterwards; a repeated call is harmless because the lane ignores a
// slot that is already done.
void CheckpointTickets::CompleteDelivered() const {
  for (const CheckpointTicket& ticket : tickets_) ticket.lane->Complete(ticket.sequence, true);
}

void CheckpointTickets::CompleteRefused() const {
  for (const CheckpointTicket& ticket : tickets_) ticket.lane->Complete(ticket.sequence, false);
}

void CheckpointTickets::Abandon() const {
  for (const CheckpointTicket& ticket : tickets_) ticket.lane->AbandonTicket(ticket.sequence);
}

// ---- Counters -------------------------------------------------------------------------------------

ChannelCounts ChannelCounters::Load() const {
  // Relaxed loads suffice for independent counters, but the snapshot can mix moments while records
  // are still moving.
  constexpr auto kOrder = std::memory_order_relaxed;
  return ChannelCounts{.read = read.load(kOrder),
                       .kept = kept.load(kOrder),
                       .delivered = delivered.load(kOrder),
                       .refused = refused.load(kOrder),
                       .lostToRetention = lostToRetention.load(kOrder),
                       .redelivered = redelivered.load(kOrder)};
}

// ---- Lanes ----------------------------------------------------------------------------------------

CheckpointLane::CheckpointLane(std::shared_ptr<ChannelCounters> counters, std::optional<std::uint64_t> start)
    : counters_(std::move(counters)), start_(start), handled_(start) {}

CheckpointTicket CheckpointLane::Take(std::uint64_t record_id) {
  counters_->read.fetch_add(1, std::memory_order_relaxed);
  counters_->kept.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  slots_.push_back(Slot{record_id, State::kPending});
  taken_ = record_id;
  // With a front sequence of 5 and three slots after the push, the ticket gets 7.
  // shared_from_this() needs the lane to be owned by a shared_ptr, as Register() makes it.
  return CheckpointTicket{shared_from_this(), front_sequence_ + slots_.size() - 1};
}

void CheckpointLane::Pass(std::uint64_t record_id) {
  counters_->read.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  taken_ = record_id;
  // With nothing outstanding the position moves directly and no slot is used.
  if (slots_.empty()) {
    handled_ = record_id;
    return;
  }
  // Behind an outstanding record: handled once those before it are.
  slots_.push_back(Slot{record_id, State::kDone});
}

void CheckpointLane::CountLost(std::uint64_t records) {
  counters_->lostToRetention.fetch_add(records, std::memory_order_relaxed);
}

void CheckpointLane::Complete(std::uint64_t sequence, bool delivered) {
  std::lock_guard lock(mutex_);
  // The slot has been popped; without this test the unsigned subtraction below would wrap to a
  // huge index.
  if (sequence < front_sequence_) return;  // completed before
  Slot& slot = slots_[sequence - front_sequence_];
  if (slot.state == State::kDone) return;
  slot.state = State::kDone;
  if (delivered) {
    counters_->delivered.fetch_add(1, std::memory_order_relaxed);
    // Resumed after 100 with 120 read by the last run, records 101 to 120 count as redelivered.
    // Unseeded channels have 0 for both, so nothing matches.
    if (slot.record_id > counters_->resumedAfter.load(std::memory_order_relaxed) &&
        slot.record_id <= counters_->previousRunRead.load(std::memory_order_relaxed)) {
      counters_->redelivered.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    counters_->refused.fetch_add(1, std::memory_order_relaxed);
  }
  AdvanceLocked();
}

void CheckpointLane::AbandonTicket(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (sequence < front_sequence_) return;
  Slot& slot = slots_[sequence - front_sequence_];
  if (slot.state == State::kDone) return;
  slot.state = State::kDone;
  counters_->read.fetch_sub(1, std::memory_order_relaxed);
  counters_->kept.fetch_sub(1, std::memory_order_relaxed);
  // Abandoning record 50 caps the lane at 49 for good, although the slot is marked done and
  // handled_ may pass it. The lowest abandoned record wins, and id 0 must not wrap.
  cap_ = std::min(cap_, slot.record_id > 0 ? slot.record_id - 1 : 0);
  AdvanceLocked();
}

// Stops at the first pending slot: with 10 done, 11 pending and 12 done, handled_ becomes 10. The
// front sequence grows with each pop, which keeps the tickets' indexes right.
void CheckpointLane::AdvanceLocked() {
  while (!slots_.empty() && slots_.front().state == State::kDone) {
    handled_ = slots_.front().record_id;
    slots_.pop_front();
    ++front_sequence_;
  }
}

std::optional<std::uint64_t> CheckpointLane::Checkpoint() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> checkpoint = handled_;
  if (!slots_.empty()) {
    // A non-empty queue starts with a pending record, so the position is just below it: with 10
    // handled and 15 in front, the result is 14.
    const std::uint64_t first = slots_.front().record_id;
    checkpoint = first > 0 ? first - 1 : 0;
  }
  if (checkpoint) checkpoint = std::min(*checkpoint, cap_);
  return checkpoint;
}

std::optional<std::uint64_t> CheckpointLane::ReadFrontier() const {
  std::lock_guard lock(mutex_);
  // Outstanding records count as taken here, so a successor does not read them a second time;
  // their tickets still complete on this lane.
  std::optional<std::uint64_t> frontier = taken_ ? taken_ : start_;
  if (frontier) frontier = std::min(*frontier, cap_);
  return frontier;
}

std::optional<std::uint64_t> CheckpointLane::HighestTaken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

bool CheckpointLane::Pending() const {
  std::lock_guard lock(mutex_);
  return !slots_.empty();
}

bool CheckpointLane::Retired() const {
  std::lock_guard lock(mutex_);
  return retired_;
}

void CheckpointLane::Retire() {
  std::lock_guard lock(mutex_);
  retired_ = true;
}

// ---- The tracker ----------------------------------------------------------------------------------

void CheckpointTracker::Reset() {
  std::lock_guard lock(mutex_);
  // Lanes held by readers or tickets live on, but no longer feed a checkpoint here.
  channels_.clear();
}

CheckpointTracker::ChannelState& CheckpointTracker::ChannelLocked(std::string_view channel) {
  std::string key = ChannelKey(channel);
  auto found = channels_.find(key);
  if (found == channels_.end()) {
    found = channels_.emplace(std::move(key), ChannelState{}).first;
    found->second.name = std::string(channel);
  }
  return found->second;
}

void CheckpointTracker::Seed(const std::vector<LastEvtAccess>& entries) {
  std::lock_guard lock(mutex_);
  for (const LastEvtAccess& entry : entries) {
    ChannelState& state = ChannelLocked(entry.ChannelName);
    state.name = entry.ChannelName;
    state.seeded = entry.RecordID;
    // Checkpoints() sets ReadRecordID only when it exceeds the checkpoint, so the larger of the
    // two is used.
    state.highest_read = std::max(entry.RecordID, entry.ReadRecordID);
    state.counters->resumedAfter.store(entry.RecordID, std::memory_order_relaxed);
    state.counters->previousRunRead.store(state.highest_read, std::memory_order_relaxed);
  }
}

std::shared_ptr<CheckpointLane> CheckpointTracker::Register(std::string_view channel, std::string_view rule_key) {
  std::lock_guard lock(mutex_);
  ChannelState& state = ChannelLocked(channel);
  std::optional<std::uint64_t> start = state.seeded;
  if (auto same_rule = state.frontiers.find(rule_key); same_rule != state.frontiers.end()) {
    start = same_rule->second;
  } else if (!state.frontiers.empty()) {
    // With rule A stopped at 80 and B at 95, a new rule C starts after 95, while A would resume
    // after 80.
    start = std::ranges::max(state.frontiers | std::views::values);
  }
  auto lane = std::make_shared<CheckpointLane>(state.counters, start);
  lane->channel_key_ = ChannelKey(channel);
  lane->rule_key_ = std::string(rule_key);
  state.lanes.push_back(lane);
  // The new lane now speaks for the channel; a parked position left in place would hold the
  // checkpoint down.
  state.parked.reset();
  state.read = true;
  return lane;
}

void CheckpointTracker::Retire(const std::shared_ptr<CheckpointLane>& lane) {
  std::lock_guard lock(mutex_);
  // Without a position no frontier is stored. The lane itself stays listed until
  // CheckpointLocked() finds it has no outstanding tickets.
  if (auto frontier = lane->ReadFrontier()) {
    ChannelState& state = ChannelLocked(lane->channel_key_);
    state.frontiers.insert_or_assign(lane->rule_key_, *frontier);
  }
  lane->Retire();
}

void CheckpointTracker::NameChannel(const std::shared_ptr<CheckpointLane>& lane, std::string_view reported) {
  std::lock_guard lock(mutex_);
  ChannelState& state = ChannelLocked(lane->channel_key_);
  if (state.name != reported) state.name = std::string(reported);
}

// Also tidies up: finished lanes are removed here, which is why a const method changes the state
// it is given.
std::optional<std::uint64_t> CheckpointTracker::CheckpointLocked(ChannelState& state) const {
  const bool live = std::ranges::any_of(state.lanes, [](const auto& lane) { return !lane->Retired(); });
  std::optional<std::uint64_t> checkpoint;
  for (auto it = state.lanes.begin(); it != state.lanes.end();) {
    const CheckpointLane& lane = **it;
    // Must be noted before the lane can be erased, or its highest record would be lost.
    if (auto taken = lane.HighestTaken()) state.highest_read = std::max(state.highest_read, *taken);
    if (lane.Retired() && !lane.Pending()) {
      // Finished: a live lane of the channel carries on from where it stopped; without one its
      // position stays the channel's.
      if (!live) state.parked = Lowest(state.parked, lane.Checkpoint());
      it = state.lanes.erase(it);
      continue;
    }
    // A retired lane with open tickets still counts: a live lane at 40 and a retired one at 25
    // give 25.
    checkpoint = Lowest(checkpoint, lane.Checkpoint());
    ++it;
  }
  checkpoint = Lowest(checkpoint, state.parked);
  // Until a lane knows a position, the seeded one is written back, so a restart does not lose it.
  return checkpoint ? checkpoint : state.seeded;
}

std::vector<LastEvtAccess> CheckpointTracker::Checkpoints() const {
  std::lock_guard lock(mutex_);
  std::vector<LastEvtAccess> entries;
  entries.reserve(channels_.size());
  for (auto& [key, state] : channels_) {
    const std::optional<std::uint64_t> checkpoint = CheckpointLocked(state);
    if (!checkpoint) continue;
    LastEvtAccess entry{state.name, *checkpoint};
    // With checkpoint 90 and 97 read, the entry lets the next run recognise 91 to 97 as
    // redelivered.
    if (state.highest_read > *checkpoint) entry.ReadRecordID = state.highest_read;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<ChannelCountsEntry> CheckpointTracker::Counts() const {
  std::lock_guard lock(mutex_);
  std::vector<ChannelCountsEntry> counts;
  for (const auto& [key, state] : channels_) {
    // Channels known only from the status file are skipped. Counts outlive erased lanes because
    // the channel state shares the counters.
    if (state.read) counts.push_back(ChannelCountsEntry{state.name, state.counters->Load()});
  }
  return counts;
}

void LogChannelCounts(const CheckpointTracker& tracker, logging::Log& log, std::string_view transaction_id) {
  // Counts() returns a copy, so the tracker's mutex is not held while logging.
  for (const ChannelCountsEntry& entry : tracker.Counts()) {
    const ChannelCounts& counts = entry.counts;
    log.Info(transaction_id,
             "channel %s: %d records read, %d kept, %d delivered, %d refused by the agent, %d lost to the "
             "log's retention, %d delivered again after an unclean stop",
             entry.channel, counts.read, counts.kept, counts.delivered, counts.refused, counts.lostToRetention,
             counts.redelivered);
  }
}

CheckpointTracker& ProcessCheckpoints() {
  // Built on first use, and the language makes that initialisation thread-safe.
  static CheckpointTracker tracker;
  return tracker;
}

}  // namespace quillon::config
