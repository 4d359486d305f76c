// Fuzz target: the event-log stand-in's query parser and evaluator. The input is the channel path
// (first line), the query (up to a NUL byte) and the facts of a few events (the rest). An XPath
// expression selects the same events as the structured query that holds it.
#include <cstdint>

#include "platform/standin/event_query.h"
#include "support/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using platform::standin::EventFacts;
using platform::standin::EventQuery;

std::string EscapeXml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

EventFacts TakeFacts(fuzz::ByteReader& in, std::string_view provider) {
  EventFacts facts;
  facts.provider = provider;
  facts.event_id = in.Take<std::uint16_t>();
  facts.version = in.Take<std::uint8_t>();
  facts.level = in.Take<std::uint8_t>() % 8;
  facts.task = in.Take<std::uint16_t>();
  facts.opcode = in.Take<std::uint8_t>();
  facts.keywords = in.Take<std::uint64_t>();
  facts.record_id = in.Take<std::uint32_t>();
  facts.time_created_ns = in.Take<std::int64_t>();
  return facts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  const std::string_view channel = lines[0];
  const auto parts = fuzz::Split(lines.size() > 1 ? lines[1] : std::string_view(), '\0', 2);
  const std::string_view text = parts[0];
  fuzz::ByteReader facts_bytes(parts.size() > 1 ? parts[1] : std::string_view());

  auto query = EventQuery::Parse(channel, text);
  if (!query) return 0;
  QUILLON_FUZZ_CHECK(!query->Channel().empty(), text);

  std::optional<EventQuery> structured;
  if (!text.starts_with('<')) {
    const std::string wrapped = "<QueryList><Query Id=\"0\"><Select Path=\"" + EscapeXml(channel) + "\">" +
                                EscapeXml(text) + "</Select></Query></QueryList>";
    if (auto parsed = EventQuery::Parse("", wrapped)) structured = *std::move(parsed);
  }
  const std::int64_t now = facts_bytes.Take<std::int64_t>();
  const std::string provider(facts_bytes.Bytes(facts_bytes.Take<std::uint8_t>() % 16));
  for (int i = 0; i < 4; ++i) {
    const EventFacts facts = TakeFacts(facts_bytes, provider);
    const bool selected = query->Matches(facts, now);
    if (structured) QUILLON_FUZZ_CHECK(structured->Matches(facts, now) == selected, text);
  }
  return 0;
}
