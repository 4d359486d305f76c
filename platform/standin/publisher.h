// Publisher metadata in the event-log stand-in: the message templates and the level, task, opcode
// and keyword names a provider registers, and the rendering texts made from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/event_xml.h"
#include "support/error.h"

namespace quillon::platform::standin {

struct Publisher {
  std::string name;
  std::string guid;
  std::map<std::uint32_t, std::string> messages;  // event id → template with %1..%99
  std::map<std::uint32_t, std::string> levels;
  std::map<std::uint32_t, std::string> tasks;
  std::map<std::uint32_t, std::string> opcodes;
  std::map<std::uint64_t, std::string> keywords;  // keyword mask → name
};

// The JSON form, as `quillon-evt publisher add` reads it:
//   {"name": "MyService", "guid": "{...}", "messages": {"1000": "Service %1 started"},
//    "levels": {"4": "Information"}, "tasks": {"1": "Startup"}, "opcodes": {"0": "Info"},
//    "keywords": {"0x80000000000000": "Classic"}}
// Only "name" is required.
Result<Publisher> PublisherFromJson(std::string_view json);
std::string PublisherToJson(const Publisher& publisher);

// The message of an event: the publisher's template for its id with the insertion strings, or
// nothing when the publisher has no template for the id.
std::optional<std::string> FormatEventMessage(const Publisher& publisher, std::uint32_t event_id,
                                              const std::vector<std::string>& inserts);

// Names the publisher gives, falling back to the system's standard names. `publisher` may be null.
std::string LevelName(const Publisher* publisher, std::uint32_t level);
std::string TaskName(const Publisher* publisher, std::uint32_t task);
std::string OpcodeName(const Publisher* publisher, std::uint32_t opcode);
std::vector<std::string> KeywordNames(const Publisher* publisher, std::uint64_t keywords);

// All rendering texts of an event. The message is absent without a publisher template.
RenderingTexts RenderingFor(const Publisher* publisher, const EventFields& fields,
                            const std::vector<std::string>& inserts);

}  // namespace quillon::platform::standin
