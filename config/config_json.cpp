// Reading and writing the configuration file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "config/config.h"
#include "config/raw_json.h"
#include "support/file_system.h"

namespace quillon::config {
namespace {

using Json = nlohmann::ordered_json;

// Folds only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
// letters must be equal. The length check also keeps b[i] within range.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Supplies the "found ..." half of a type error. Strings, lists and objects are named by kind
// only, while a number is shown with its value, such as "the number 1.5".
std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "the number " + value.dump();
    default:
      return "the number " + value.dump();
  }
}

// Turns a parsed document into configuration values, keeping the place of every value so that
// patterns can be read from their raw text and errors can say where they are.
class Decoder {
 public:
  // Only a reference is kept, so the raw values must outlive the decoder. The Parse functions
  // below hold both in the same scope.
  explicit Decoder(const RawJSONValues& raw) : raw_(raw) {}

  // Members are read in the order of these calls, not in document order, so with several bad
  // values the first one in this list is reported. A key that is absent or null leaves its member
  // as it was in `out`.
  Status Config(const Json& value, QuillonConfig& out) {
    return Object(value, [&](const auto& field) {
      field("pluginPath", [&](const Json& v) { return PluginRoutes(v, out.pluginPath); });
      field("agentPath", [&](const Json& v) { return AgentRoutes(v, out.agentPath); });
      field("rSyslogFilePath", [&](const Json& v) { return String(v, out.rSyslogFilePath); });
      field("logLevel", [&](const Json& v) { return Level(v, out.logLevel); });
      field("maxLogFileSizeInMB", [&](const Json& v) { return Integer(v, out.maxLogFileSizeInMB); });
      field("oldLogFileToKeep", [&](const Json& v) { return Integer(v, out.oldLogFileToKeep); });
      field("globalFetchTime", [&](const Json& v) { return String(v, out.globalFetchTime); });
      field("rules", [&](const Json& v) -> Status {
        // Returning before out.rules is set keeps the list absent, whereas [] goes on and gives a
        // present, empty list. ConfigNode writes the two back as null and [].
        if (v.is_null()) return Ok();
        // Rules are collected in a local list, so a failing rule leaves out.rules untouched
        // instead of half filled.
        std::vector<Rule> rules;
        if (auto read = Rules(v, rules); !read) return read;
        out.rules = std::move(rules);
        return Ok();
      });
      field("flushInterval", [&](const Json& v) { return Integer(v, out.flushInterval); });
      field("shutdownTimeout", [&](const Json& v) { return String(v, out.shutdownTimeout); });
      field("timeCheck", [&](const Json& v) { return Integer(v, out.timeCheck); });
      field("maxTime", [&](const Json& v) { return Integer(v, out.maxTime); });
      field("maxMessageLength", [&](const Json& v) { return Integer(v, out.maxMessageLength); });
      field("EnableSecDescOnNamedPipe",
            [&](const Json& v) { return Boolean(v, out.EnableSecDescOnNamedPipe); });
      field("minSleepStartupInSeconds",
            [&](const Json& v) { return String(v, out.minSleepStartupInSeconds); });
      field("maxSleepStartupInSeconds",
            [&](const Json& v) { return String(v, out.maxSleepStartupInSeconds); });
    });
  }

  // Also the entry point of ParseRules. The path is empty there, so places in its errors start at
  // "[0]" rather than at "rules[0]".
  Status Rules(const Json& value, std::vector<Rule>& out) {
    return List(value, out, [this](const Json& item, Rule& rule) { return OneRule(item, rule); });
  }

  // Reads a list item or, for ParseRule, a whole document. Null is accepted and leaves the rule
  // with its zero values.
  Status OneRule(const Json& value, Rule& out) {
    return Object(value, [&](const auto& field) {
      field("ruleID", [&](const Json& v) { return Integer(v, out.ruleID); });
      field("collector", [&](const Json& v) { return String(v, out.collector); });
      field("description", [&](const Json& v) { return String(v, out.description); });
      field("originID", [&](const Json& v) { return String(v, out.originID); });
      field("eventDetails", [&](const Json& v) { return Details(v, out.eventDetails); });
      field("filters", [&](const Json& v) { return Filters(v, out.filters); });
    });
  }

 private:
  // One step on the way from the document's root to the value being read. Where turns the steps
  // into text for errors, and Pattern uses them to look up raw text.
  struct Segment {
    std::string key;  // the key as written in the document, or the index
    bool index = false;
  };

  // The member named `key` (exactly, else ignoring letter case); entering its place on success.
  const Json* Member(const Json& object, std::string_view key) {
    const Json* found = nullptr;
    std::string found_key;
    // An exact key wins even if another spelling follows it: {"ruleID": 1, "RULEID": 2} gives 1
    // for "ruleID".
    auto exact = object.find(std::string(key));
    if (exact != object.end()) {
      found = &exact.value();
      found_key = exact.key();
    } else {
      // The last matching key in document order, as a parser keeps the last of repeated keys.
      for (auto it = object.begin(); it != object.end(); ++it) {
        // There is no break on a match, so a later one replaces an earlier one: {"RuleId": 1,
        // "RULEID": 2} gives 2 for "ruleID".
        if (EqualsIgnoringCase(it.key(), key)) {
          found = &it.value();
          found_key = it.key();
        }
      }
    }
    // The key is stored as the document spells it, not as the caller asked for it, because Pattern
    // uses the path to find text in that document. Each non-null result has pushed one segment,
    // which the caller must remove with Leave.
    if (found != nullptr) path_.push_back(Segment{std::move(found_key), false});
    return found;
  }
  void EnterIndex(std::size_t index) { path_.push_back(Segment{std::to_string(index), true}); }
  void Leave() { path_.pop_back(); }

  // Renders the current path for errors. The segments rules, 0, filters, 1, positiveMatch become
  // "rules[0].filters[1].positiveMatch": an index gets brackets and no dot, and a key gets a dot
  // unless it comes first.
  std::string Where() const {
    std::string text;
    for (const Segment& segment : path_) {
      if (segment.index) {
        text += "[" + segment.key + "]";
      } else {
        if (!text.empty()) text += '.';
        text += segment.key;
      }
    }
    return text.empty() ? "the configuration" : "\"" + text + "\"";
  }

  // Reads path_ through Where, so it must be called while the place of the bad value is still
  // entered.
  Status TypeError(std::string_view expected, const Json& found) const {
    return Fail("cannot read " + Where() + ": expected " + std::string(expected) + ", found " +
                KindOf(found));
  }

  Status String(const Json& value, std::string& out) const {
    // Null counts as absent: `out` keeps its value and no error is raised. The other readers of
    // this class follow the same rule.
    if (value.is_null()) return Ok();
    if (!value.is_string()) return TypeError("a string", value);
    out = value.get<std::string>();
    return Ok();
  }

  Status Integer(const Json& value, std::int64_t& out) const {
    if (value.is_null()) return Ok();
    // In nlohmann::json is_number_integer is also true for unsigned values, so the second test is
    // needed to tell them apart. The parser stores literals with a minus sign as signed and other
    // integers as unsigned.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      out = value.get<std::int64_t>();
      return Ok();
    }
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // 9223372036854775807 is the largest value accepted. One more fails as out of range, where a
      // bare cast would turn it into a negative number.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(number);
        return Ok();
      }
      return Fail("cannot read " + Where() + ": the number " + value.dump() + " is out of range");
    }
    // Floating-point numbers end here too, so 5.0 is rejected. So is an integer beyond 64 bits,
    // which the parser stores as floating point.
    return TypeError("an integer", value);
  }

  Status Boolean(const Json& value, bool& out) const {
    if (value.is_null()) return Ok();
    if (!value.is_boolean()) return TypeError("true or false", value);
    out = value.get<bool>();
    return Ok();
  }

  // Passes on the JSON text of the value, so a string arrives with its quotes. A value of another
  // type takes the same way and raises no type error here.
  Status Level(const Json& value, std::optional<logging::LogLevel>& out) const {
    if (value.is_null()) return Ok();
    // A level that is not one of the names reads as INFO, like the logger's own settings.
    out = logging::LogLevelFromJsonText(value.dump());
    return Ok();
  }

  Status PluginRoutes(const Json& value, PluginPath& out) {
    return Object(value, [&](const auto& field) {
      auto text = [&](std::string_view key, std::string& target) {
        field(key, [&](const Json& v) { return String(v, target); });
      };
      text("shutdown", out.shutdown);
      text("reload", out.reload);
      text("addRule", out.addRule);
      text("deleteRule", out.deleteRule);
    });
  }

  Status AgentRoutes(const Json& value, AgentPath& out) {
    return Object(
        value, [&](const auto& field) { field("data", [&](const Json& v) { return String(v, out.data); }); });
  }

  Status Details(const Json& value, EventDetails& out) {
    return Object(value, [&](const auto& field) {
      field("facility", [&](const Json& v) { return Integer(v, out.facility); });
      field("source", [&](const Json& v) { return String(v, out.source); });
      field("channel", [&](const Json& v) { return String(v, out.channel); });
      field("eventIDs", [&](const Json& v) {
        return List(v, out.eventIDs, [this](const Json& item, std::string& id) { return String(item, id); });
      });
      field("severity", [&](const Json& v) {
        return List(v, out.severity,
                    [this](const Json& item, std::int64_t& level) { return Integer(item, level); });
      });
      field("fetchTime", [&](const Json& v) { return String(v, out.fetchTime); });
      field("captureXMLView", [&](const Json& v) { return Boolean(v, out.captureXMLView); });
    });
  }

  // A list whose items are each read by read(item, out) at their index; null leaves `out` alone.
  template <typename T, typename Read>
  Status List(const Json& value, std::vector<T>& out, Read&& read) {
    if (value.is_null()) return Ok();
    if (!value.is_array()) return TypeError("a list", value);
    // Sizing the list first gives each item a slot holding its zero value, and drops what `out`
    // held before. A null item keeps that value: [3, null] as "severity" gives 3 and 0.
    out.assign(value.size(), T{});
    for (std::size_t i = 0; i < value.size(); ++i) {
      EnterIndex(i);
      Status status = read(value[i], out[i]);
      // Leaves before the status is checked, so the path is balanced on failure as well. The error
      // text already contains the place by then.
      Leave();
      if (!status) return status;
    }
    return Ok();
  }

  // An object whose members are read by read_members(field), where field(key, read) reads the member
  // `key` with read(member) when it is present. Reading stops at the first error; null leaves it alone.
  template <typename ReadMembers>
  Status Object(const Json& value, ReadMembers&& read_members) {
    if (value.is_null()) return Ok();
    if (!value.is_object()) return TypeError("an object", value);
    Status status = Ok();
    auto field = [&](std::string_view key, auto&& read) {
      // After a failure the remaining calls do nothing. This keeps the first error and spares the
      // callers a check after each member.
      if (!status) return;
      const Json* member = Member(value, key);
      if (member == nullptr) return;
      status = read(*member);
      // Undoes the push made by Member. It is reached only when a member was found, so a missing
      // key leaves the path alone.
      Leave();
    };
    read_members(field);
    return status;
  }

  Status Filters(const Json& value, std::vector<Filter>& out) {
    return List(value, out, [this](const Json& item, Filter& filter) { return OneFilter(item, filter); });
  }

  Status OneFilter(const Json& value, Filter& out) {
    return Object(value, [&](const auto& field) {
      field("field", [&](const Json& v) { return String(v, out.field); });
      field("positiveMatch", [&](const Json& v) { return Pattern(v, out.positiveMatch); });
      field("negativeMatch", [&](const Json& v) { return Pattern(v, out.negativeMatch); });
    });
  }

  // A pattern is read from its text as written (see regexp.h). Numbers and booleans read as their
  // text; objects and lists are not patterns.
  Status Pattern(const Json& value, std::optional<Regexp>& out) const {
    // Null means that the filter has no such side, while "" goes on to be compiled and becomes a
    // present pattern.
    if (value.is_null()) return Ok();
    if (value.is_object() || value.is_array()) return TypeError("a pattern text", value);
    // The lookup path is made of plain texts, with an index as its decimal digits, for example
    // rules, 0, filters, 1, positiveMatch.
    JsonPath path;
    for (const Segment& segment : path_) path.push_back(segment.key);
    const std::string* raw = raw_.Find(path);
    if (raw == nullptr) return Fail("cannot read " + Where() + ": its text was not found");
    auto compiled = Regexp::FromRawJSON(*raw);
    if (!compiled) return Fail(Error::Wrap("cannot read " + Where(), compiled.error()));
    out = std::move(*compiled);
    return Ok();
  }

  // The raw texts gathered from the same document that is being decoded; a path from another
  // document would not fit.
  const RawJSONValues& raw_;
  // The place of the value being read, empty at the root. Each segment pushed by Member or
  // EnterIndex is matched by one Leave; a missed Leave would spoil later error places and pattern
  // lookups.
  std::vector<Segment> path_;
};

// Parses `text` into a document and its raw values; the parser's message without its prefix.
Result<std::pair<Json, RawJSONValues>> ParseDocument(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    std::string message = error.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return Fail("invalid JSON: " + message);
  }
  // A second pass over the same text, made only once the parser has accepted it. The document
  // alone is not enough, since its strings are already unescaped.
  auto raw = RawJSONValues::Scan(text);
  if (!raw) return Fail(raw.error());
  return std::pair{std::move(document), std::move(*raw)};
}

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text) {
  // The cast matters because plain char may be signed, and a byte such as 0xE2 would then compare
  // as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty. QuoteString calls this only with
  // at least one byte left.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return 1;
  // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII. Bytes 80 to
  // BF are continuation bytes and cannot lead, so they reach the final return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Catches a sequence cut off by the end of the text, before the loop would read past it.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 80 A8 the value goes from 0x2 to 0x80 and then
    // to 0x2028.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Rejects what has the right shape but is not UTF-8: overlong forms (E0 80 80 gives 0),
  // surrogates (ED A0 80 gives 0xD800) and values above 0x10FFFF.
  if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return length;
}

// A JSON string with the usual escapes; <, > and & as unicode escapes so the file can be embedded
// in HTML safely, and bytes that are not UTF-8 replaced by U+FFFD.
std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c >= 0x80) {
          const std::size_t length = Utf8SequenceLength(text.substr(i));
          if (length == 0) {
            // Only one byte is replaced before reading resumes at the next, so a valid character
            // after a bad byte survives, and a run of bad bytes gives one replacement for each.
            out += "\\ufffd";
            ++i;
            // Continues the while loop, not the switch, and so skips the ++i at its end, which
            // would pass over one more byte.
            continue;
          }
          std::string_view sequence = text.substr(i, length);
          // U+2028 and U+2029 are legal in JSON strings, but older JavaScript treats them as line
          // ends, so they are escaped as well.
          if (sequence == "\xE2\x80\xA8") {
            out += "\\u2028";
          } else if (sequence == "\xE2\x80\xA9") {
            out += "\\u2029";
          } else {
            out += sequence;
          }
          i += length;
          continue;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// A value to be written; strings are held already quoted.
struct Node;
using Members = std::vector<std::pair<std::string, Node>>;
using Elements = std::vector<Node>;
// Members are kept in a vector, so they are written in the order they were added. Nothing checks
// for repeated keys.
struct Node {
  std::variant<std::string, Members, Elements> value;  // a JSON literal text, an object or a list
};

// The text is printed verbatim and must already be valid JSON. Plain strings have to go through
// Text, which quotes them first.
Node Literal(std::string text) {
  return Node{std::move(text)};
}
Node Text(std::string_view text) {
  return Literal(QuoteString(text));
}
Node Number(std::int64_t number) {
  return Literal(std::to_string(number));
}
Node Bool(bool value) {
  return Literal(value ? "true" : "false");
}

class Printer {
 public:
  // Moves the finished text out of the printer, so a Printer serves for one document;
  // SerializeConfig uses a temporary one.
  std::string Print(const Node& node) {
    Write(node, 0);
    return std::move(out_);
  }

 private:
  // Line prefix of two blanks, then one blank per nesting level.
  void NewLine(int depth) {
    // A member of the outermost object has depth 1 and is indented by three blanks, and the
    // closing brace at depth 0 by two. The opening brace has no prefix, because Write adds it
    // without a NewLine.
    out_ += "\n  ";
    out_.append(static_cast<std::size_t>(depth), ' ');
  }

  void Write(const Node& node, int depth) {
    if (const auto* literal = std::get_if<std::string>(&node.value)) {
      out_ += *literal;
    } else if (const auto* members = std::get_if<Members>(&node.value)) {
      // Empty objects stay on one line as {}, and empty lists below as []; otherwise the brackets
      // would be split over two lines.
      if (members->empty()) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      for (std::size_t i = 0; i < members->size(); ++i) {
        NewLine(depth + 1);
        out_ += QuoteString((*members)[i].first);
        out_ += ": ";
        Write((*members)[i].second, depth + 1);
        // The comma goes between members only, since JSON does not allow one after the last.
        if (i + 1 < members->size()) out_ += ',';
      }
      NewLine(depth);
      out_ += '}';
    } else {
      const auto& elements = std::get<Elements>(node.value);
      if (elements.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        NewLine(depth + 1);
        Write(elements[i], depth + 1);
        if (i + 1 < elements.size()) out_ += ',';
      }
      NewLine(depth);
      out_ += ']';
    }
  }

  std::string out_;
};

// Leaves out members that hold their zero value. They read back the same, because the decoder
// leaves absent members at zero: facility 0 is not written and returns as 0. With nothing set the
// result is {}.
Node DetailsNode(const EventDetails& details) {
  Members members;
  if (details.facility != 0) members.emplace_back("facility", Number(details.facility));
  if (!details.source.empty()) members.emplace_back("source", Text(details.source));
  if (!details.channel.empty()) members.emplace_back("channel", Text(details.channel));
  if (!details.eventIDs.empty()) {
    Elements ids;
    for (const auto& id : details.eventIDs) ids.push_back(Text(id));
    members.emplace_back("eventIDs", Node{std::move(ids)});
  }
  if (!details.severity.empty()) {
    Elements codes;
    for (auto code : details.severity) codes.push_back(Number(code));
    members.emplace_back("severity", Node{std::move(codes)});
  }
  if (!details.fetchTime.empty()) members.emplace_back("fetchTime", Text(details.fetchTime));
  if (details.captureXMLView) members.emplace_back("captureXMLView", Bool(true));
  return Node{std::move(members)};
}

Node FilterNode(const Filter& filter) {
  Members members;
  // Written even when empty, unlike the optional members of a rule.
  members.emplace_back("field", Text(filter.field));
  // An empty pattern is written as "" so that it reads back as present.
  if (filter.positiveMatch) members.emplace_back("positiveMatch", Literal(filter.positiveMatch->ToJSON()));
  // ToJSON gives finished JSON text, so it goes in as a literal; Text would quote and escape it a
  // second time. An absent side is left out and reads back as absent.
  if (filter.negativeMatch) members.emplace_back("negativeMatch", Literal(filter.negativeMatch->ToJSON()));
  return Node{std::move(members)};
}

// Omits zero and empty members as DetailsNode does, except "eventDetails", which is written even
// when it is {}. An empty filter list is omitted and reads back as empty.
Node RuleNode(const Rule& rule) {
  Members members;
  if (rule.ruleID != 0) members.emplace_back("ruleID", Number(rule.ruleID));
  if (!rule.collector.empty()) members.emplace_back("collector", Text(rule.collector));
  if (!rule.description.empty()) members.emplace_back("description", Text(rule.description));
  if (!rule.originID.empty()) members.emplace_back("originID", Text(rule.originID));
  members.emplace_back("eventDetails", DetailsNode(rule.eventDetails));
  if (!rule.filters.empty()) {
    Elements filters;
    for (const auto& filter : rule.filters) filters.push_back(FilterNode(filter));
    members.emplace_back("filters", Node{std::move(filters)});
  }
  return Node{std::move(members)};
}

// Writes each top-level member, zero values included, so the file shows all settings. The order of
// these calls is the order in the file. A new setting needs a line here and one in
// Decoder::Config, or it is lost when the file is written back.
Node ConfigNode(const QuillonConfig& config) {
  Members members;
  members.emplace_back("pluginPath", Node{Members{{"shutdown", Text(config.pluginPath.shutdown)},
                                                  {"reload", Text(config.pluginPath.reload)},
                                                  {"addRule", Text(config.pluginPath.addRule)},
                                                  {"deleteRule", Text(config.pluginPath.deleteRule)}}});
  members.emplace_back("agentPath", Node{Members{{"data", Text(config.agentPath.data)}}});
  members.emplace_back("rSyslogFilePath", Text(config.rSyslogFilePath));
  // A level with an empty name is written as INFO, and an absent level as null, which Level reads
  // back as absent. The level's value is inserted as it is, without quoting.
  members.emplace_back("logLevel", config.logLevel ? Literal(std::string(config.logLevel->name.empty()
                                                                             ? logging::kInfo.value
                                                                             : config.logLevel->value))
                                                   : Literal("null"));
  members.emplace_back("maxLogFileSizeInMB", Number(config.maxLogFileSizeInMB));
  members.emplace_back("oldLogFileToKeep", Number(config.oldLogFileToKeep));
  members.emplace_back("globalFetchTime", Text(config.globalFetchTime));
  // Keeps an absent list apart from an empty one: the first is written as null, the second as [].
  if (config.rules) {
    Elements rules;
    for (const auto& rule : *config.rules) rules.push_back(RuleNode(rule));
    members.emplace_back("rules", Node{std::move(rules)});
  } else {
    members.emplace_back("rules", Literal("null"));
  }
  members.emplace_back("flushInterval", Number(config.flushInterval));
  members.emplace_back("shutdownTimeout", Text(config.shutdownTimeout));
  members.emplace_back("timeCheck", Number(config.timeCheck));
  members.emplace_back("maxTime", Number(config.maxTime));
  members.emplace_back("maxMessageLength", Number(config.maxMessageLength));
  members.emplace_back("EnableSecDescOnNamedPipe", Bool(config.EnableSecDescOnNamedPipe));
  members.emplace_back("minSleepStartupInSeconds", Text(config.minSleepStartupInSeconds));
  members.emplace_back("maxSleepStartupInSeconds", Text(config.maxSleepStartupInSeconds));
  return Node{std::move(members)};
}

}  // namespace

// The result refers either to this configuration's own list or to a shared empty one. In the first
// case it is valid only while the configuration lives and its rules are not replaced.
const std::vector<Rule>& QuillonConfig::RuleList() const {
  static const std::vector<Rule> kNoRules;
  return rules ? *rules : kNoRules;
}

// Decodes into a fresh configuration, which is returned only if all members were read; on failure
// the caller gets just the error. The text null is accepted and gives the zero configuration.
Result<QuillonConfig> ParseConfig(std::string_view text) {
  auto document = ParseDocument(text);
  if (!document) return Fail(document.error());
  QuillonConfig config;
  // The decoder refers to the raw values inside `document`, which must therefore stay alive and
  // unmoved until decoding is done.
  Decoder decoder(document->second);
  if (auto status = decoder.Config(document->first, config); !status) return Fail(status.error());
  return config;
}

// The text null gives an empty list here, not an error, because List accepts null.
Result<std::vector<Rule>> ParseRules(std::string_view text) {
  auto document = ParseDocument(text);
  if (!document) return Fail(document.error());
  std::vector<Rule> rules;
  Decoder decoder(document->second);
  if (auto status = decoder.Rules(document->first, rules); !status) return Fail(status.error());
  return rules;
}

// Error places are relative to the rule itself, as in "filters[0].positiveMatch". If the document
// is not an object, the path is empty and the message names "the configuration".
Result<Rule> ParseRule(std::string_view text) {
  auto document = ParseDocument(text);
  if (!document) return Fail(document.error());
  Rule rule;
  Decoder decoder(document->second);
  if (auto status = decoder.OneRule(document->first, rule); !status) return Fail(status.error());
  return rule;
}

// Builds the whole tree of nodes first and then prints it. Keys the decoder ignored are not part
// of the configuration, so reading a file and writing it back drops them and restores the standard
// spelling of the others.
std::string SerializeConfig(const QuillonConfig& config) {
  return Printer().Print(ConfigNode(config));
}

// The text is complete in memory before the write begins, and the status of that write is returned
// unchanged.
Status writeToFile(const QuillonConfig& config, const std::string& path) {
  // Replaced as one step (support/file_system.h): a write that fails part-way (a full disk) or a kill
  // leaves the previous configuration whole instead of a truncated file the next start cannot read.
  return LocalFileSystem().WriteFileAtomically(path, SerializeConfig(config));
}

}  // namespace quillon::config
