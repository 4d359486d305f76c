// The books of a delivery run: every event written into the event store, every event the agent
// received, and the count that says, per written event, whether it arrived, was refused, was lost,
// or came more than once.
//
// Each written event carries its own sequence number as its only data item ("suite event 17"), so a
// received body names the written events it stands for: one number for a lone event, several joined
// by "; " for an entry that folded repeats, whose "duplications" must then be one less than that.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::e2e {

// One event put into the store.
struct WrittenEvent {
  std::int64_t seq = 0;
  std::string channel;  // the channel's name as the store keeps it
  std::uint64_t record = 0;
  // Removed by a clear of its channel before the plugin could read it: gone with the log's
  // retention, not lost by the plugin.
  bool lost_to_retention = false;
};

// One event as the agent received it.
struct ReceivedEvent {
  std::vector<std::int64_t> seqs;  // the written events its message stands for
  std::int64_t duplications = 0;
  std::string channel;
  int status = 0;         // the agent's answer to the request that carried it
  bool readable = false;  // every part of the message names a written event
};

inline constexpr std::string_view kEventTextPrefix = "suite event ";
inline constexpr std::string_view kFoldSeparator = "; ";

inline std::string EventText(std::int64_t seq) {
  return std::string(kEventTextPrefix) + std::to_string(seq);
}

inline std::optional<std::int64_t> SeqOfText(std::string_view text) {
  if (!text.starts_with(kEventTextPrefix)) return std::nullopt;
  text.remove_prefix(kEventTextPrefix.size());
  std::int64_t seq = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seq);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seq;
}

inline ReceivedEvent ParseReceived(const nlohmann::json& event, int status) {
  ReceivedEvent received;
  received.status = status;
  received.duplications = event.value("duplications", std::int64_t{-1});
  received.channel = event.value("channel", "");
  const std::string message = event.value("message", "");
  received.readable = true;
  for (std::size_t from = 0;;) {
    const std::size_t separator = message.find(kFoldSeparator, from);
    const auto part = std::string_view(message).substr(
        from, separator == std::string::npos ? std::string::npos : separator - from);
    if (auto seq = SeqOfText(part)) {
      received.seqs.push_back(*seq);
    } else {
      received.readable = false;
    }
    if (separator == std::string::npos) break;
    from = separator + kFoldSeparator.size();
  }
  return received;
}

inline bool SameChannel(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The count of one run.
struct Tally {
  std::int64_t written = 0;
  std::int64_t delivered = 0;   // taken by the agent with a 200 answer at least once
  std::int64_t refused = 0;     // received, but only ever answered with another status
  std::int64_t lost = 0;        // never received, and still in the log when the plugin could read it
  std::int64_t retention = 0;   // cleared from the log before the plugin could read it
  std::int64_t duplicated = 0;  // receptions beyond the first, over all events
  std::int64_t in_flight = 0;   // receptions beyond the first that a crash explains
  std::int64_t unexplained_duplicates = 0;
  std::int64_t miscounted = 0;     // received events whose "duplications" disagree with their messages
  std::int64_t unreadable = 0;     // received events whose message names no written event
  std::int64_t wrong_channel = 0;  // written events received under another channel
  // Where the faults lie, for whoever reads a failure.
  std::map<std::string, std::int64_t> lost_by_channel;
  std::map<std::string, std::int64_t> unexplained_duplicates_by_channel;
};

// Counts `received` against `written`. `crash_repeats` says, per written event, how many receptions
// beyond the first a crash may explain: an event the agent took while the status file did not yet
// cover it is read and sent again after the restart.
inline Tally CountDeliveries(const std::vector<WrittenEvent>& written,
                             const std::vector<ReceivedEvent>& received,
                             const std::map<std::int64_t, int>& crash_repeats) {
  struct Receptions {
    int accepted = 0;
    int other = 0;
  };
  std::map<std::int64_t, const WrittenEvent*> by_seq;
  for (const WrittenEvent& event : written) by_seq[event.seq] = &event;
  std::map<std::int64_t, Receptions> receptions;
  std::set<std::int64_t> wrong_channel;

  Tally tally;
  tally.written = static_cast<std::int64_t>(written.size());
  for (const ReceivedEvent& event : received) {
    if (!event.readable || event.seqs.empty()) {
      ++tally.unreadable;
      continue;
    }
    if (event.duplications + 1 != static_cast<std::int64_t>(event.seqs.size())) ++tally.miscounted;
    for (const std::int64_t seq : event.seqs) {
      const auto found = by_seq.find(seq);
      if (found == by_seq.end()) {
        ++tally.unreadable;
        continue;
      }
      if (!SameChannel(found->second->channel, event.channel)) wrong_channel.insert(seq);
      Receptions& count = receptions[seq];
      (event.status == 200 ? count.accepted : count.other) += 1;
    }
  }
  tally.wrong_channel = static_cast<std::int64_t>(wrong_channel.size());

  for (const WrittenEvent& event : written) {
    const auto found = receptions.find(event.seq);
    const Receptions count = found == receptions.end() ? Receptions{} : found->second;
    if (count.accepted > 0) {
      ++tally.delivered;
    } else if (count.other > 0) {
      ++tally.refused;
    } else if (event.lost_to_retention) {
      ++tally.retention;
    } else {
      ++tally.lost;
      ++tally.lost_by_channel[event.channel];
    }
    const int repeats = std::max(0, count.accepted + count.other - 1);
    const auto allowed = crash_repeats.find(event.seq);
    const int explained = std::min(repeats, allowed == crash_repeats.end() ? 0 : allowed->second);
    tally.duplicated += repeats;
    tally.in_flight += explained;
    tally.unexplained_duplicates += repeats - explained;
    if (repeats > explained) tally.unexplained_duplicates_by_channel[event.channel] += repeats - explained;
  }
  return tally;
}

// The written events that a crash may deliver again: those the agent had accepted whose record lies
// after the checkpoint of their channel in the status file left behind. `checkpoints` maps a channel
// name, in any letter case, to its record id.
inline std::vector<std::int64_t> InFlightAtCrash(const std::vector<WrittenEvent>& written,
                                                 const std::vector<ReceivedEvent>& received,
                                                 const std::map<std::string, std::uint64_t>& checkpoints) {
  std::map<std::int64_t, const WrittenEvent*> by_seq;
  for (const WrittenEvent& event : written) by_seq[event.seq] = &event;
  auto checkpoint_of = [&](const std::string& channel) -> std::uint64_t {
    for (const auto& [name, record] : checkpoints) {
      if (SameChannel(name, channel)) return record;
    }
    return 0;
  };
  std::set<std::int64_t> in_flight;
  for (const ReceivedEvent& event : received) {
    if (event.status != 200) continue;
    for (const std::int64_t seq : event.seqs) {
      const auto found = by_seq.find(seq);
      if (found != by_seq.end() && found->second->record > checkpoint_of(found->second->channel)) {
        in_flight.insert(seq);
      }
    }
  }
  return {in_flight.begin(), in_flight.end()};
}

}  // namespace quillon::e2e
