#include "processor/event_message.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "config/code_tables.h"

namespace quillon::processor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence that starts `text`, or 0 when its first byte does not start
// one (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a sequence
// cut short).
std::size_t ValidSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (text.size() < 3 || !continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (text.size() < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// How AppendJSONString treats each byte value: copied as it is, escaped, or the lead of a sequence
// that is checked as UTF-8.
enum class ByteKind : std::uint8_t { kPlain, kEscaped, kMultiByte };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      kinds[c] = ByteKind::kMultiByte;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      kinds[c] = ByteKind::kEscaped;
    } else {
      kinds[c] = ByteKind::kPlain;
    }
  }
  return kinds;
}();

// U+2028 and U+2029 end lines in some readers of JSON text, so they are escaped.
bool IsLineOrParagraphSeparator(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8;
}

void AppendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The length of a message's JSON object when its texts need no escapes, give or take a few bytes.
std::size_t ExpectedJSONSize(const EventLogMessage& message) {
  constexpr std::size_t kKeysNumbersAndTime = 256;
  return kKeysNumbersAndTime + message.Hostname.size() + message.Source.size() +
         message.LegacySourceName.size() + message.Channel.size() + message.LogLevel.size() +
         message.Message.size() + message.XMLView.size() + message.OriginID.size();
}

void AppendKey(std::string& out, std::string_view key_with_quotes_and_colon) {
  out.append(key_with_quotes_and_colon);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  using namespace std::string_view_literals;
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy a run of bytes that need nothing (valid UTF-8 sequences included) in one piece.
    std::size_t run = i;
    std::size_t sequence = 0;
    while (run < text.size()) {
      const ByteKind kind = kByteKinds[static_cast<unsigned char>(text[run])];
      if (kind == ByteKind::kPlain) {
        ++run;
        continue;
      }
      if (kind == ByteKind::kEscaped) break;
      sequence = ValidSequenceLength(text.substr(run));
      if (sequence == 0 || (sequence == 3 && IsLineOrParagraphSeparator(text, run))) break;
      run += sequence;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (sequence == 0) {
        out.append("\\ufffd"sv);
        ++i;
      } else {
        out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028"sv : "\\u2029"sv);
        i += 3;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\""sv);
        break;
      case '\\':
        out.append("\\\\"sv);
        break;
      case '\n':
        out.append("\\n"sv);
        break;
      case '\r':
        out.append("\\r"sv);
        break;
      case '\t':
        out.append("\\t"sv);
        break;
      default: {  // the other control characters, and < > &
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// Facility, severity and the numbers: everything but the texts.
EventLogMessage CodedFields(const eventlog::Record& record) {
  EventLogMessage message;
  const auto& facilities = config::facilityByName();
  const auto facility = facilities.find(std::string_view(record.Channel));
  message.Facility = facility != facilities.end() ? facility->second : config::kFacilityCustomLog;
  const auto& severities = config::severityByName();
  const auto severity = severities.find(std::string_view(record.Level));
  message.Severity = severity != severities.end() ? severity->second : 0;
  message.EventID = record.EventIdentifier.ID;
  message.CreatedAt = record.TimeCreated.SystemTime;
  return message;
}

}  // namespace

EventLogMessage genericRecord(const eventlog::Record& record) {
  EventLogMessage message = CodedFields(record);
  message.Hostname = record.Computer;
  message.Source = record.Provider.Name;
  message.Channel = record.Channel;
  message.LogLevel = record.Level;
  message.Message = record.Message;
  message.XMLView = record.XML;
  return message;
}

EventLogMessage genericRecord(eventlog::Record&& record) {
  EventLogMessage message = CodedFields(record);
  message.Hostname = std::move(record.Computer);
  message.Source = std::move(record.Provider.Name);
  message.Channel = std::move(record.Channel);
  message.LogLevel = std::move(record.Level);
  message.Message = std::move(record.Message);
  message.XMLView = std::move(record.XML);
  return message;
}

void AppendEventLogMessageJSON(std::string& out, const EventLogMessage& message) {
  AppendKey(out, "{\"hostname\":");
  AppendJSONString(out, message.Hostname);
  AppendKey(out, ",\"source\":");
  AppendJSONString(out, message.Source);
  AppendKey(out, ",\"legacySourceName\":");
  AppendJSONString(out, message.LegacySourceName);
  AppendKey(out, ",\"channel\":");
  AppendJSONString(out, message.Channel);
  AppendKey(out, ",\"facility\":");
  AppendInteger(out, message.Facility);
  AppendKey(out, ",\"severity\":");
  AppendInteger(out, message.Severity);
  AppendKey(out, ",\"logLevel\":");
  AppendJSONString(out, message.LogLevel);
  AppendKey(out, ",\"eventID\":");
  AppendInteger(out, message.EventID);
  AppendKey(out, ",\"message\":");
  AppendJSONString(out, message.Message);
  AppendKey(out, ",\"xmlView\":");
  AppendJSONString(out, message.XMLView);
  AppendKey(out, ",\"createdAt\":\"");
  AppendRFC3339Nano(out, message.CreatedAt);
  AppendKey(out, "\",\"duplications\":");
  AppendInteger(out, message.Duplications);
  if (!message.OriginID.empty()) {
    AppendKey(out, ",\"originID\":");
    AppendJSONString(out, message.OriginID);
  }
  out.push_back('}');
}

std::string EventLogMessageJSON(const EventLogMessage& message) {
  std::string out;
  out.reserve(ExpectedJSONSize(message));
  AppendEventLogMessageJSON(out, message);
  return out;
}

std::string EventLogMessagesJSON(std::span<const EventLogMessage> messages) {
  // Room for the usual case (texts without escapes) up front: a body of a large batch is not built
  // through repeated growth, which would briefly hold it one and a half times over.
  std::size_t expected = 2;
  for (const EventLogMessage& message : messages) expected += ExpectedJSONSize(message) + 1;
  std::string out;
  out.reserve(expected);
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendEventLogMessageJSON(out, messages[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quillon::processor
