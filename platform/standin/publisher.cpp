/*
 * Converts publisher definitions between JSON and in-memory name tables, and turns an event's
 * numbers into display texts with them. PublisherFromJson fills the tables through ReadNameTable,
 * and PublisherToJson writes them back in a form the reader accepts. The name functions ask the
 * publisher's table first through Lookup and then fall back to built-in names or a number in text
 * form. RenderingFor gathers these results for one event. Nothing is kept between calls; the
 * functions work on their arguments alone.
 */
#include "platform/standin/publisher.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <nlohmann/json.hpp>

namespace quillon::platform::standin {
namespace {

// Merges one JSON object into `out`; an absent member leaves it untouched and counts as success.
// Entries read before a bad one stay in `out`, so the caller has to discard it on failure.
template <typename Key>
Status ReadNameTable(const nlohmann::json& document, const char* member, std::map<Key, std::string>& out) {
  if (!document.contains(member)) return Ok();
  const auto& table = document.at(member);
  if (!table.is_object()) return Fail(fmt::format("publisher \"{}\" must be an object", member));
  for (const auto& [key_text, value] : table.items()) {
    std::string_view key = key_text;
    int base = 10;
    // Requiring more than two characters leaves a bare "0x" in base 10, where parsing stops at the
    // 'x' and the key is refused.
    if (key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
      base = 16;
      key.remove_prefix(2);
    }
    Key key_value{};
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), key_value, base);
    // The whole key must be consumed and fit Key. "0x10" gives 16, "12a" stops at the 'a' and
    // fails, and 4294967296 is out of range for a 32-bit key.
    if (error != std::errc() || end != key.data() + key.size()) {
      return Fail(fmt::format("publisher \"{}\" has the key '{}', which is not a number", member, key_text));
    }
    if (!value.is_string()) {
      return Fail(fmt::format("publisher \"{}\" entry '{}' must be a text", member, key_text));
    }
    // Two spellings of one number, such as "16" and "0x10", share an entry, and the one visited
    // later wins.
    out[key_value] = value.template get<std::string>();
  }
  return Ok();
}

template <typename Key>
nlohmann::json WriteNameTable(const std::map<Key, std::string>& table, bool hex) {
  // Starting from an object makes an empty table come out as {}. A default json value would be
  // null, which ReadNameTable refuses.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : table) out[hex ? fmt::format("0x{:x}", key) : std::to_string(key)] = value;
  return out;
}

// The member pointer selects which table to search, and a null publisher acts like one without
// names. The result points into the publisher's map, so it must not outlive that entry.
template <typename Key>
const std::string* Lookup(const Publisher* publisher, const std::map<Key, std::string> Publisher::*table,
                          Key key) {
  if (publisher == nullptr) return nullptr;
  const auto& names = publisher->*table;
  auto found = names.find(key);
  return found == names.end() ? nullptr : &found->second;
}

}  // namespace

Result<Publisher> PublisherFromJson(std::string_view json) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into a Fail.
  nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) return Fail("publisher definition is not valid JSON");
  if (!document.is_object()) return Fail("publisher definition must be a JSON object");
  Publisher publisher;
  // The order matters: contains comes before operator[], which would insert a null member, and
  // is_string before get, which throws for other types.
  if (!document.contains("name") || !document["name"].is_string() ||
      document["name"].get<std::string>().empty()) {
    return Fail("publisher definition needs a non-empty \"name\"");
  }
  publisher.name = document["name"].get<std::string>();
  if (document.contains("guid")) {
    if (!document["guid"].is_string()) return Fail("publisher \"guid\" must be a text");
    publisher.guid = document["guid"].get<std::string>();
  }
  // Each table is read only if the ones before it succeeded, so the error returned is that of the
  // first bad table.
  Status status = ReadNameTable(document, "messages", publisher.messages);
  if (status) status = ReadNameTable(document, "levels", publisher.levels);
  if (status) status = ReadNameTable(document, "tasks", publisher.tasks);
  if (status) status = ReadNameTable(document, "opcodes", publisher.opcodes);
  if (status) status = ReadNameTable(document, "keywords", publisher.keywords);
  if (!status) return std::unexpected(status.error());
  return publisher;
}

std::string PublisherToJson(const Publisher& publisher) {
  nlohmann::json out = {{"name", publisher.name}};
  // An empty guid is left out, and reading the result back leaves the field empty again.
  if (!publisher.guid.empty()) out["guid"] = publisher.guid;
  out["messages"] = WriteNameTable(publisher.messages, false);
  out["levels"] = WriteNameTable(publisher.levels, false);
  out["tasks"] = WriteNameTable(publisher.tasks, false);
  out["opcodes"] = WriteNameTable(publisher.opcodes, false);
  // Keywords are bit masks, so their keys are written in hexadecimal: bit 55 becomes
  // "0x80000000000000", which ReadNameTable parses back to the same value.
  out["keywords"] = WriteNameTable(publisher.keywords, true);
  return out.dump();
}

std::optional<std::string> FormatEventMessage(const Publisher& publisher, std::uint32_t event_id,
                                              const std::vector<std::string>& inserts) {
  auto found = publisher.messages.find(event_id);
  if (found == publisher.messages.end()) return std::nullopt;
  return ExpandTemplate(found->second, inserts);
}

// A publisher's name wins even for the standard levels. Without one, level 0 reads the same as
// level 4, and level 9 gives "Level 9".
std::string LevelName(const Publisher* publisher, std::uint32_t level) {
  if (auto* name = Lookup(publisher, &Publisher::levels, level)) return *name;
  switch (level) {
    case 0:
      return "Information";
    case 1:
      return "Critical";
    case 2:
      return "Error";
    case 3:
      return "Warning";
    case 4:
      return "Information";
    case 5:
      return "Verbose";
    default:
      return fmt::format("Level {}", level);
  }
}

// Only task 0 has a built-in name; an unnamed task 7 gives "(7)".
std::string TaskName(const Publisher* publisher, std::uint32_t task) {
  if (auto* name = Lookup(publisher, &Publisher::tasks, task)) return *name;
  return task == 0 ? "None" : fmt::format("({})", task);
}

std::string OpcodeName(const Publisher* publisher, std::uint32_t opcode) {
  if (auto* name = Lookup(publisher, &Publisher::opcodes, opcode)) return *name;
  switch (opcode) {
    case 0:
      return "Info";
    case 1:
      return "Start";
    case 2:
      return "Stop";
    default:
      return fmt::format("({})", opcode);
  }
}

// Publisher names are looked up by single-bit masks, so an entry keyed by several bits combined is
// not matched. Bits without a name are left out, so the list can be shorter than the number of
// bits set.
std::vector<std::string> KeywordNames(const Publisher* publisher, std::uint64_t keywords) {
  // The system's own keywords, bits 48 to 55.
  static constexpr std::string_view kStandard[] = {
      "Response Time",    {},       "WDI Diag", "SQM", "Audit Failure", "Audit Success",
      "Correlation Hint", "Classic"};
  constexpr int kFirstStandardBit = 48;
  std::vector<std::string> names;
  // Only the bits that are set, lowest first.
  for (std::uint64_t rest = keywords; rest != 0; rest &= rest - 1) {
    // For 0x30000000000000 the rounds see bits 52 and 53, which index entries 4 and 5: "Audit
    // Failure", then "Audit Success".
    const int bit = std::countr_zero(rest);
    // The 64-bit one is needed because shifting a plain int by 32 or more is undefined.
    const std::uint64_t mask = std::uint64_t{1} << bit;
    if (auto* name = Lookup(publisher, &Publisher::keywords, mask)) {
      names.push_back(*name);
    } else if (bit >= kFirstStandardBit && bit < kFirstStandardBit + 8 &&
               !kStandard[bit - kFirstStandardBit].empty()) {
      names.emplace_back(kStandard[bit - kFirstStandardBit]);
    }
  }
  return names;
}

RenderingTexts RenderingFor(const Publisher* publisher, const EventFields& fields,
                            const std::vector<std::string>& inserts) {
  RenderingTexts texts;
  // The message stays unset both without a publisher and without a template for the id, while the
  // other texts still get their fallbacks.
  if (publisher != nullptr) texts.message = FormatEventMessage(*publisher, fields.event_id, inserts);
  texts.level = LevelName(publisher, fields.level);
  texts.task = TaskName(publisher, fields.task);
  texts.opcode = OpcodeName(publisher, fields.opcode);
  texts.channel = fields.channel;
  texts.provider = publisher != nullptr ? publisher->name : fields.provider;
  texts.keywords = KeywordNames(publisher, fields.keywords);
  return texts;
}

}  // namespace quillon::platform::standin
