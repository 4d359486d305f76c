// The event store behind the event-log stand-in: a SQLite database of channels, events,
// publishers and accounts that every program of the project shares.
//
// The database is found through the environment variable QUILLON_EVENTLOG_DB; without it the
// default is $XDG_DATA_HOME/quillon/eventlog.db (XDG_DATA_HOME defaulting to ~/.local/share).
// Several processes may read and write it at once (WAL journal, busy timeout). Record numbers
// start at 1 in every channel and only grow; clearing a channel keeps its numbering. Channel,
// publisher and account names compare case-insensitively, as they do on Windows. Values never
// become SQL text: every statement binds its parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/event_xml.h"
#include "platform/standin/publisher.h"
#include "support/error.h"

namespace quillon::platform::standin {

// Channels every new store has.
inline constexpr std::string_view kDefaultChannels[] = {"Application", "Security", "System", "Setup",
                                                        "ForwardedEvents"};
inline constexpr std::string_view kForwardedEventsChannel = "ForwardedEvents";

struct ChannelInfo {
  std::int64_t id = 0;
  std::string name;
  std::uint64_t event_count = 0;
  std::uint64_t oldest_record = 0;  // 0 when the channel is empty
  std::uint64_t newest_record = 0;  // 0 when the channel is empty
  std::uint64_t next_record = 1;    // the number the next event gets
};

// What formatting a message takes from a stored event: whether it carries RenderingInfo, and its
// insertion strings as the store keeps them (see EventDocument::EncodedInsertionStrings), decoded
// only for an event whose message is formatted.
struct StoredMessageInputs {
  bool has_rendering_info = false;
  std::string encoded_insertion_strings;

  MessageInputs Decode() const {
    return MessageInputs{has_rendering_info, DecodeInsertionStrings(encoded_insertion_strings)};
  }
};

struct StoredEvent {
  std::string channel;
  std::uint64_t record_id = 0;
  std::string provider;
  std::uint32_t event_id = 0;
  std::uint8_t level = 0;
  std::uint16_t task = 0;
  std::uint8_t opcode = 0;
  std::uint64_t keywords = 0;
  std::int64_t time_created_ns = 0;
  std::string computer;
  std::string user_sid;
  std::string xml;
  // What formatting a message takes from the event, kept beside it when it was stored so that it
  // is not read out of the XML again for every message; absent in stores written before.
  std::optional<StoredMessageInputs> message_inputs;
};

struct Account {
  std::string sid;
  std::string name;
  std::string domain;
  std::uint32_t type = 1;  // the Windows account kind: 1 user, 2 group, 5 well-known group, ...
};

// What Append says of an event that names no channel when no channel is given for all.
inline constexpr std::string_view kEventWithoutChannel = "the event names no channel";

// Carried by an Append failure that is about one event of the batch: the event's index in it.
struct FailedEventDetail : ErrorDetail {
  explicit FailedEventDetail(std::size_t event_index) : index(event_index) {}
  std::size_t index;
};

struct AppendOptions {
  // The channel to write into; empty takes each event's own Channel element.
  std::string channel;
  // Create a channel that does not exist yet instead of failing.
  bool create_channels = false;
};

// Above every record number.
inline constexpr std::uint64_t kLastRecord = ~std::uint64_t{0};

// Rows of events decoded by the stores of this process since it started (every connection counts
// the rows its reads return): what tests count to see how much of a channel a query reads.
std::uint64_t RowsDecoded();

// The most records a channel keeps, from QUILLON_EVENTLOG_MAX_RECORDS (a decimal number; 0, unset or
// not a number: no limit). A write that takes a channel beyond it drops the channel's oldest records.
std::uint64_t MaxChannelRecords();

class EventStore {
 public:
  // QUILLON_EVENTLOG_DB, or the default described above.
  static std::filesystem::path DefaultPath();
  // Opens (creating when needed) the store at `path`, with the default channels.
  static Result<std::unique_ptr<EventStore>> Open(const std::filesystem::path& path);
  ~EventStore();

  const std::filesystem::path& Path() const;
  // The marker file beside the database whose time stamp every writer touches after a commit, so
  // that watchers learn of new events once they can be read.
  static std::filesystem::path ChangeMarker(const std::filesystem::path& database);

  Result<std::vector<ChannelInfo>> Channels();
  Result<std::optional<ChannelInfo>> FindChannel(std::string_view name);
  // Creates the channel unless it exists.
  Status CreateChannel(std::string_view name);
  // Removes every event of the channel, keeping its numbering; returns how many were removed.
  Result<std::uint64_t> ClearChannel(std::string_view name);

  // Appends the events in one transaction, in order. Each gets the next record number of its
  // channel, which is written into its EventRecordID (and the channel into its Channel element).
  // Events for ForwardedEvents that carry no RenderingInfo get one from the publisher's metadata.
  // Returns the record numbers given. A failure about one event carries a FailedEventDetail.
  Result<std::vector<std::uint64_t>> Append(std::vector<EventDocument>& events, const AppendOptions& options);

  // Events of a channel after `after_record` and up to `last_record` in ascending order, at most
  // `limit`. The records are found through their keys: rows outside the range are not read.
  Result<std::vector<StoredEvent>> ReadForward(std::int64_t channel_id, std::uint64_t after_record,
                                               std::size_t limit, std::uint64_t last_record = kLastRecord);
  // Events of a channel before `before_record` and from `first_record` on in descending order, at
  // most `limit`.
  Result<std::vector<StoredEvent>> ReadBackward(std::int64_t channel_id, std::uint64_t before_record,
                                                std::size_t limit, std::uint64_t first_record = 0);
  Result<bool> HasRecord(std::int64_t channel_id, std::uint64_t record_id);

  Status PutPublisher(const Publisher& publisher);
  Result<std::optional<Publisher>> FindPublisher(std::string_view name);
  Result<std::vector<Publisher>> Publishers();
  // Returns false when there was no such publisher.
  Result<bool> RemovePublisher(std::string_view name);

  // Adds or replaces the account of a SID, kept under the SID's standard text ("s-1-5-21-007-1001"
  // is kept as "S-1-5-21-7-1001"). A SID text that is not a SID fails with kErrorInvalidSid.
  Status PutAccount(const Account& account);
  // The account registered for a SID text (such as "S-1-5-21-...-1001", in any form that names the
  // same SID); nothing when unknown or when the text is not a SID.
  Result<std::optional<Account>> FindAccountBySid(std::string_view sid_text);

  struct Impl;

 private:
  explicit EventStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform::standin
