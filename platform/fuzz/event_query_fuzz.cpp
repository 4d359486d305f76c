// Fuzz target: the event-log stand-in's query parser and evaluator. The input is the channel path
// (first line), the query (up to a NUL byte) and the facts of a few events (the rest). An XPath
// expression selects the same events as the structured query that holds it.
#include <cstdint>
#include <sstream>

#include <pugixml.hpp>

#include "platform/standin/event_query.h"
#include "support/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using platform::standin::EventFacts;
using platform::standin::EventQuery;

// The structured query that selects `xpath` over `channel`, written by the XML library.
std::string StructuredQuery(std::string_view channel, std::string_view xpath) {
  pugi::xml_document document;
  pugi::xml_node query = document.append_child("QueryList").append_child("Query");
  query.append_attribute("Id") = "0";
  pugi::xml_node select = query.append_child("Select");
  select.append_attribute("Path") = std::string(channel).c_str();
  select.text() = std::string(xpath).c_str();
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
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
    // A channel with a NUL byte cannot be written as XML.
    if (channel.find('\0') == std::string_view::npos) {
      if (auto parsed = EventQuery::Parse("", StructuredQuery(channel, text))) structured = *std::move(parsed);
    }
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
