/*
 * Counts events that could not be decoded and warns about them at a limited rate per channel.
 * Report counts the failure first, then asks TakeTurn whether the channel may log now; if not, the
 * failure shows up only in the totals of a later line. RecordIdInText pulls a record number out of
 * event XML by plain text search, so it needs no well-formed document.
 */
#include "eventlog/undecodable.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillon::eventlog {
namespace {

std::string Folded(std::string_view text) {
  std::string folded(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

// A reason is one line, of a length a log line carries.
constexpr std::size_t kMaxReasonLength = 300;

std::string OneLine(std::string_view reason) {
  std::string line(reason.substr(0, kMaxReasonLength));
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, ' ');
  // The dots come on top of the limit, so a cut reason is 303 bytes long.
  if (reason.size() > kMaxReasonLength) line += "...";
  return line;
}

}  // namespace

UndecodableWarnings& UndecodableWarnings::Process() {
  static UndecodableWarnings warnings;
  return warnings;
}

bool UndecodableWarnings::TakeTurn(std::string_view channel, SystemTime now) {
  const std::string key = Folded(channel);
  std::lock_guard lock(mutex_);
  auto found = last_.find(key);
  // If the clock was set back, now is earlier than the stored time; the last test then grants a
  // turn instead of silencing the channel until the clock catches up.
  if (found != last_.end() && now - found->second < kUndecodableWarnInterval && now >= found->second) {
    return false;
  }
  last_.insert_or_assign(key, now);
  return true;
}

UndecodableEvents::UndecodableEvents(std::string channel, logging::Log* log, const Clock* clock,
                                     UndecodableWarnings* warnings)
    : channel_(std::move(channel)),
      log_(log != nullptr ? *log : logging::Get()),
      clock_(clock != nullptr ? *clock : SystemClock::Instance()),
      warnings_(warnings != nullptr ? *warnings : UndecodableWarnings::Process()) {}

void UndecodableEvents::Report(std::optional<std::uint64_t> record_id, std::string_view reason) {
  const std::uint64_t count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!warnings_.TakeTurn(channel_, clock_.Now())) return;
  const std::uint64_t before = reported_at_last_line_.exchange(count, std::memory_order_relaxed);
  const std::string record = record_id ? std::to_string(*record_id) : std::string("unknown");
  // Leaves out this failure itself: with the last line at count 1 and this one at 6, 6 - 1 - 1 = 4
  // went unlogged.
  const std::uint64_t unlogged = count - before - 1;
  if (unlogged == 0) {
    log_.Warn("eventlog", "channel %s: cannot decode record %s: %s (%d so far)", channel_, record,
              OneLine(reason), count);
  } else {
    log_.Warn("eventlog", "channel %s: cannot decode record %s: %s (%d so far, %d more since the last line)",
              channel_, record, OneLine(reason), count, unlogged);
  }
}

std::optional<std::uint64_t> RecordIdInText(std::string_view xml) {
  constexpr std::string_view kOpen = "<EventRecordID>";
  const std::size_t at = xml.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = xml.substr(at + kOpen.size());
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Parsing stops at the first non-digit, so "42</EventRecordID>" gives 42; no digits, a minus
  // sign or a value beyond 64 bits gives nullopt.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

}  // namespace quillon::eventlog
