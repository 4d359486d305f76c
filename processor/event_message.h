// One event on its way to the agent, and its JSON form.
//
// The reading tasks make one EventLogMessage per kept record and hand it over on the event queue;
// the delivery side owns it from then on, folds repeats into it and writes it as the body of a
// request. The JSON form is compact, with the keys in field order:
//
//   {"hostname":"DC01","source":"Microsoft-Windows-Security-Auditing","legacySourceName":"",
//    "channel":"Security","facility":16,"severity":5,"logLevel":"Information","eventID":4624,
//    "message":"An account was successfully logged on.","xmlView":"",
//    "createdAt":"2026-01-28T10:31:55.1234567Z","duplications":0,"originID":"rule-7"}
//
// "originID" is left out when empty. Inside texts "<", ">" and "&" are written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, control characters as \n, \r, \t or \u00XX, and
// every byte that is not part of valid UTF-8 as \ufffd. "createdAt" is RFC 3339 in UTC with as many
// fraction digits as needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/checkpoints.h"
#include "eventlog/event.h"
#include "support/clock.h"
#include "support/time_format.h"

namespace quillon::processor {

struct EventLogMessage {
  std::string Hostname;              // "hostname": the record's Computer
  std::string Source;                // "source": the provider's name
  std::string LegacySourceName;      // "legacySourceName": always written, empty
  std::string Channel;               // "channel"
  std::int64_t Facility = 0;         // "facility": 16 Security, 17 System, 18 Application, 19 any other
  std::int64_t Severity = 0;         // "severity": the level name's code, 0 for names outside the table
  std::string LogLevel;              // "logLevel": the level text as rendered
  std::int64_t EventID = 0;          // "eventID": without qualifiers
  std::string Message;               // "message"
  std::string XMLView;               // "xmlView": the event's XML when the rule asks for it
  SystemTime CreatedAt = kZeroTime;  // "createdAt"
  std::int64_t Duplications = 0;     // "duplications": repeats folded in by the delivery side
  std::string OriginID;              // "originID": the rule's; left out of the JSON when empty
  // Not sent: the records this event stands for, completed after the agent's answer so that the
  // channel's checkpoint moves past them (see config/checkpoints.h). Always compare equal.
  config::CheckpointTickets Tickets;

  bool operator==(const EventLogMessage&) const = default;
};

// Converts a record: hostname, source, channel, facility (from the channel, exact match, else 19),
// severity (from the level text, exact match, else 0), level text, event id, message, XML and creation
// time. LegacySourceName, Duplications and OriginID stay empty.
EventLogMessage genericRecord(const eventlog::Record& record);
// The same, taking the texts over from a record that is no longer needed.
EventLogMessage genericRecord(eventlog::Record&& record);

// Appends the compact JSON object of `message` to `out`.
void AppendEventLogMessageJSON(std::string& out, const EventLogMessage& message);
// The compact JSON object of one message.
std::string EventLogMessageJSON(const EventLogMessage& message);
// The compact JSON array of the messages, in order.
std::string EventLogMessagesJSON(std::span<const EventLogMessage> messages);

// Appends `text` as a JSON string (quotes included) with the escapes described above.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace quillon::processor
