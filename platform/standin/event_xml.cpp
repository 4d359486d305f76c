#include "platform/standin/event_xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <istream>
#include <limits>
#include <pugixml.hpp>
#include <sstream>

namespace quillon::platform::standin {
namespace {

std::string_view LocalName(std::string_view full) {
  auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node parent, std::string_view local_name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == local_name) return child;
  }
  return {};
}

pugi::xml_attribute Attribute(pugi::xml_node node, std::string_view local_name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    if (LocalName(attribute.name()) == local_name) return attribute;
  }
  return {};
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

template <typename T>
Status ParseNumber(std::string_view field, std::string_view raw, T& out) {
  std::string_view text = Trim(raw);
  if (text.empty()) {
    out = 0;
    return Ok();
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max()) {
    return Fail(fmt::format("{} '{}' is not a number that fits the field", field, raw));
  }
  out = static_cast<T>(value);
  return Ok();
}

// Text elements of System in the order the system renders them, for inserting a missing one.
constexpr std::string_view kSystemOrder[] = {
    "Provider",    "EventID",       "Version",     "Level",     "Task",    "Opcode",   "Keywords",
    "TimeCreated", "EventRecordID", "Correlation", "Execution", "Channel", "Computer", "Security"};

void SetSystemTextNode(pugi::xml_node system, std::string_view local_name, std::string_view value) {
  pugi::xml_node node = Child(system, local_name);
  if (!node) {
    // Place it behind the nearest element that precedes it in the usual order.
    pugi::xml_node before;
    for (std::string_view name : kSystemOrder) {
      if (name == local_name) break;
      if (auto found = Child(system, name)) before = found;
    }
    std::string qualified(local_name);
    std::string_view root_name(system.name());
    if (auto colon = root_name.find(':'); colon != std::string_view::npos) {
      qualified = std::string(root_name.substr(0, colon + 1)) + qualified;
    }
    node = before ? system.insert_child_after(qualified.c_str(), before)
                  : system.prepend_child(qualified.c_str());
  }
  node.remove_children();
  node.append_child(pugi::node_pcdata).set_value(std::string(value).c_str());
}

class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  std::string out;
};

void AppendEscaped(std::string& out, std::string_view text) {
  // Runs without markup characters are copied whole.
  while (!text.empty()) {
    std::size_t special = 0;
    while (special < text.size() && text[special] != '<' && text[special] != '>' && text[special] != '&') {
      ++special;
    }
    out.append(text.substr(0, special));
    if (special == text.size()) return;
    switch (text[special]) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += "&amp;";
        break;
    }
    text.remove_prefix(special + 1);
  }
}

}  // namespace

unsigned EventParseFlags() {
  // Keep values byte for byte: whitespace-only values and carriage returns are data.
  return (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
}

namespace {

// Calls use(text) for each insertion string of the event: the texts of EventData's children, or
// of the children of UserData's first element, in document order.
template <typename Use>
void VisitInsertionStrings(pugi::xml_node root, Use&& use);

// Reads the System fields and EventData of the event into `f`, or, with `encoded_inserts`, its
// insertion strings as the store keeps them in place of EventData.
Status ReadFields(pugi::xml_node root, EventFields& f, std::string* encoded_inserts) {
  if (!root || LocalName(root.name()) != "Event") return Fail("event XML has no Event root element");
  pugi::xml_node system = Child(root, "System");
  if (!system) return Fail("event XML has no System element");

  // One pass over System's children; the first element of each name counts.
  pugi::xml_node provider, event_id, version, level, task, opcode, keywords, time_created, record_id,
      execution, channel, computer, security;
  for (pugi::xml_node child : system.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = LocalName(child.name());
    pugi::xml_node* slot = nullptr;
    switch (name.empty() ? '\0' : name.front()) {
      case 'C':
        slot = name == "Channel" ? &channel : name == "Computer" ? &computer : nullptr;
        break;
      case 'E':
        slot = name == "EventID"         ? &event_id
               : name == "EventRecordID" ? &record_id
               : name == "Execution"     ? &execution
                                         : nullptr;
        break;
      case 'K':
        slot = name == "Keywords" ? &keywords : nullptr;
        break;
      case 'L':
        slot = name == "Level" ? &level : nullptr;
        break;
      case 'O':
        slot = name == "Opcode" ? &opcode : nullptr;
        break;
      case 'P':
        slot = name == "Provider" ? &provider : nullptr;
        break;
      case 'S':
        slot = name == "Security" ? &security : nullptr;
        break;
      case 'T':
        slot = name == "Task" ? &task : name == "TimeCreated" ? &time_created : nullptr;
        break;
      case 'V':
        slot = name == "Version" ? &version : nullptr;
        break;
    }
    if (slot != nullptr && !*slot) *slot = child;
  }
  f.provider = Attribute(provider, "Name").value();
  f.provider_guid = Attribute(provider, "Guid").value();
  f.event_source_name = Attribute(provider, "EventSourceName").value();
  if (auto qualifiers = Attribute(event_id, "Qualifiers")) {
    std::uint16_t value = 0;
    if (auto ok = ParseNumber("Qualifiers", qualifiers.value(), value); !ok) return ok;
    f.qualifiers = value;
  }
  Status status = ParseNumber("EventID", event_id.child_value(), f.event_id);
  if (status) status = ParseNumber("Version", version.child_value(), f.version);
  if (status) status = ParseNumber("Level", level.child_value(), f.level);
  if (status) status = ParseNumber("Task", task.child_value(), f.task);
  if (status) status = ParseNumber("Opcode", opcode.child_value(), f.opcode);
  if (status) status = ParseNumber("Keywords", keywords.child_value(), f.keywords);
  if (status) status = ParseNumber("EventRecordID", record_id.child_value(), f.record_id);
  if (status) status = ParseNumber("ProcessID", Attribute(execution, "ProcessID").value(), f.process_id);
  if (status) status = ParseNumber("ThreadID", Attribute(execution, "ThreadID").value(), f.thread_id);
  if (!status) return status;
  if (auto system_time = Attribute(time_created, "SystemTime"); system_time && *system_time.value()) {
    auto time = ParseSystemTime(system_time.value());
    if (!time) return std::unexpected(time.error());
    f.time_created_ns = *time;
  }
  f.channel = std::string(Trim(channel.child_value()));
  f.computer = std::string(Trim(computer.child_value()));
  f.user_sid = Attribute(security, "UserID").value();
  if (encoded_inserts != nullptr) {
    VisitInsertionStrings(
        root, [&](std::string_view insert) { AppendEncodedInsertionString(*encoded_inserts, insert); });
  } else if (pugi::xml_node event_data = Child(root, "EventData")) {
    std::size_t items = 0;
    for (pugi::xml_node data = event_data.first_child(); data; data = data.next_sibling()) ++items;
    f.data.reserve(items);
    for (pugi::xml_node data : event_data.children()) {
      if (data.type() != pugi::node_element) continue;
      f.data.emplace_back(Attribute(data, "Name").value(), data.child_value());
    }
  }
  return Ok();
}

pugi::xml_node FirstChildElement(pugi::xml_node node) {
  pugi::xml_node child = node.first_child();
  while (child && child.type() != pugi::node_element) child = child.next_sibling();
  return child;
}

std::vector<std::string> InsertionStringsFrom(pugi::xml_node root) {
  std::vector<std::string> inserts;
  VisitInsertionStrings(root, [&](std::string_view insert) { inserts.emplace_back(insert); });
  return inserts;
}

template <typename Use>
void VisitInsertionStrings(pugi::xml_node root, Use&& use) {
  pugi::xml_node holder = Child(root, "EventData");
  if (!holder) {
    if (pugi::xml_node user_data = Child(root, "UserData")) holder = FirstChildElement(user_data);
  }
  for (pugi::xml_node item : holder.children()) {
    if (item.type() == pugi::node_element) use(std::string_view(item.child_value()));
  }
}

Status LoadDocument(pugi::xml_document& document, std::string_view xml) {
  pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), EventParseFlags(), pugi::encoding_utf8);
  if (!parsed) {
    return Fail(fmt::format("malformed event XML at offset {}: {}", parsed.offset, parsed.description()));
  }
  return Ok();
}

// What stamping a record number and a channel name usually adds to a document's text.
constexpr std::size_t kStampRoom = 64;

std::string Serialize(const pugi::xml_document& document, std::size_t size_hint) {
  StringWriter writer;
  writer.out.reserve(size_hint);
  document.save(writer, "",
                pugi::format_raw | pugi::format_no_declaration | pugi::format_attribute_single_quote,
                pugi::encoding_utf8);
  return std::move(writer.out);
}

// Text and attribute values escaped the way the serializer above escapes them, so that a document
// built or stamped here reads the same as one that went through it. Like the serializer's, a value
// ends at a NUL character.
void AppendEscapedValue(std::string& out, std::string_view text, bool attribute) {
  text = text.substr(0, text.find('\0'));
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>' && !attribute) {
      out += "&gt;";
    } else if (c == '\'' && attribute) {
      out += "&apos;";
    } else if (code < 32 && (attribute || (c != '\t' && c != '\n' && c != '\r'))) {
      out += "&#";
      out += static_cast<char>('0' + code / 10);
      out += static_cast<char>('0' + code % 10);
      out += ';';
    } else {
      out += c;
    }
  }
}

// What may stand as it is in the compact text the serializer above writes: in element text, in a
// single-quoted attribute value, and in a name.
struct CompactClasses {
  std::array<bool, 256> text{};
  std::array<bool, 256> attribute{};
  std::array<bool, 256> name{};
};
constexpr CompactClasses kCompact = [] {
  CompactClasses classes;
  for (int c = 0; c < 256; ++c) {
    const bool control = c < 32;
    classes.text[c] = (!control || c == '\t' || c == '\n' || c == '\r') && c != '<' && c != '>' && c != '&';
    classes.attribute[c] = !control && c != '<' && c != '&' && c != '\'';
    classes.name[c] = c > ' ' && c != '<' && c != '>' && c != '&' && c != '\'' && c != '"' && c != '=' &&
                      c != '/' && c != '!' && c != '?';
  }
  return classes;
}();

bool IsCompactName(char c) {
  return kCompact.name[static_cast<unsigned char>(c)];
}

// The length of the reference at `at` when reading decodes it to a character that the serializer
// writes back as this same reference (in element text or in an attribute value), else 0.
std::size_t CompactReference(std::string_view xml, std::size_t at, bool attribute) {
  const std::string_view rest = xml.substr(at);
  if (rest.starts_with("&amp;")) return 5;
  if (rest.starts_with("&lt;")) return 4;
  if (!attribute && rest.starts_with("&gt;")) return 4;
  if (attribute && rest.starts_with("&apos;")) return 6;
  // A control character, which the serializer writes with two decimal digits; but tabs and line
  // breaks in text stand as they are, and the character 0 would end the value.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.size() >= 5 && rest[1] == '#' && digit(rest[2]) && digit(rest[3]) && rest[4] == ';') {
    const int code = (rest[2] - '0') * 10 + (rest[3] - '0');
    if (code >= 1 && code < 32 && (attribute || (code != '\t' && code != '\n' && code != '\r'))) return 5;
  }
  return 0;
}

// Where a run of text or of an attribute value that the serializer writes as it stands ends: at
// the first character it would write otherwise (possibly the one that ends the run), or npos at a
// reference it would not write.
std::size_t CompactRunEnd(std::string_view xml, std::size_t at, bool attribute) {
  const std::array<bool, 256>& plain = attribute ? kCompact.attribute : kCompact.text;
  while (true) {
    while (at < xml.size() && plain[static_cast<unsigned char>(xml[at])]) ++at;
    if (at == xml.size() || xml[at] != '&') return at;
    const std::size_t reference = CompactReference(xml, at, attribute);
    if (reference == 0) return std::string_view::npos;
    at += reference;
  }
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view TagName(std::string_view tag) {
  const std::size_t begin = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
  std::size_t end = begin;
  while (end < tag.size()) {
    const char c = tag[end];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>') break;
    ++end;
  }
  return tag.substr(begin, end - begin);
}

}  // namespace

Result<EventDocument> EventDocument::Parse(std::string_view xml) {
  pugi::xml_document document;
  if (auto loaded = LoadDocument(document, xml); !loaded) return std::unexpected(loaded.error());
  std::string text;
  text.reserve(xml.size() + kStampRoom);
  text.assign(xml);
  return FromDocument(document, std::move(text), false);
}

Result<EventDocument> EventDocument::ParseForStore(std::span<char> xml) {
  // The text as it came, which is usually the compact text already: parsing changes it.
  std::string text;
  text.reserve(xml.size() + kStampRoom);
  text.assign(xml.data(), xml.size());
  pugi::xml_document document;
  pugi::xml_parse_result parsed =
      document.load_buffer_inplace(xml.data(), xml.size(), EventParseFlags(), pugi::encoding_utf8);
  if (!parsed) {
    return Fail(fmt::format("malformed event XML at offset {}: {}", parsed.offset, parsed.description()));
  }
  return FromDocument(document, std::move(text), true);
}

Result<EventDocument> EventDocument::FromDocument(const pugi::xml_document& document, std::string text,
                                                  bool for_store) {
  EventDocument doc;
  pugi::xml_node root = document.document_element();
  if (for_store) doc.encoded_inserts_.emplace();
  if (auto status = ReadFields(root, doc.fields_, for_store ? &*doc.encoded_inserts_ : nullptr); !status) {
    return std::unexpected(status.error());
  }
  doc.has_rendering_info_ = static_cast<bool>(Child(root, "RenderingInfo"));
  doc.has_event_data_ = static_cast<bool>(Child(root, "EventData"));
  // Exports are written the way the serializer writes: such a text is kept as it came. Either way
  // there is room for the record number and channel that writing stamps in: the text is then
  // edited where it lies, which also keeps it owned by the thread that parsed it when another one
  // writes it.
  doc.xml_ = std::move(text);
  if (!doc.LocateStampsInCompactText(false)) {
    doc.xml_ = Serialize(document, doc.xml_.size() + kStampRoom);
    doc.LocateStampsInCompactText(true);
  }
  return doc;
}

EventDocument EventDocument::Build(const EventFields& f) {
  EventDocument doc;
  std::string& out = doc.xml_;
  out.reserve(512 + f.data.size() * 64);
  auto attribute = [&](std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "='";
    AppendEscapedValue(out, value, true);
    out += '\'';
  };
  auto element = [&](std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    std::size_t offset = out.size();
    AppendEscapedValue(out, text, false);
    std::size_t size = out.size() - offset;
    out += "</";
    out += name;
    out += '>';
    return TextSpan{offset, size};
  };
  out += "<Event";
  attribute("xmlns", kEventNamespace);
  out += "><System><Provider";
  attribute("Name", f.provider);
  if (!f.provider_guid.empty()) attribute("Guid", f.provider_guid);
  if (!f.event_source_name.empty()) attribute("EventSourceName", f.event_source_name);
  out += "/><EventID";
  if (f.qualifiers) attribute("Qualifiers", std::to_string(*f.qualifiers));
  out += '>';
  out += std::to_string(f.event_id);
  out += "</EventID>";
  element("Version", std::to_string(f.version));
  element("Level", std::to_string(f.level));
  element("Task", std::to_string(f.task));
  element("Opcode", std::to_string(f.opcode));
  element("Keywords", fmt::format("0x{:x}", f.keywords));
  out += "<TimeCreated";
  attribute("SystemTime", FormatSystemTime(f.time_created_ns));
  out += "/>";
  doc.record_id_text_ = element("EventRecordID", std::to_string(f.record_id));
  out += "<Correlation/><Execution";
  attribute("ProcessID", std::to_string(f.process_id));
  attribute("ThreadID", std::to_string(f.thread_id));
  out += "/>";
  doc.channel_text_ = element("Channel", f.channel);
  element("Computer", f.computer);
  out += "<Security";
  if (!f.user_sid.empty()) attribute("UserID", f.user_sid);
  out += "/></System>";
  if (f.data.empty()) {
    out += "<EventData/>";
  } else {
    out += "<EventData>";
    for (const auto& [name, value] : f.data) {
      out += "<Data";
      if (!name.empty()) attribute("Name", name);
      out += '>';
      AppendEscapedValue(out, value, false);
      out += "</Data>";
    }
    out += "</EventData>";
  }
  out += "</Event>";
  doc.fields_ = f;
  doc.has_event_data_ = true;
  return doc;
}

// Reads the text as the serializer writes documents: one element, names and single-quoted values
// as they are, only the references it writes, no comments, declarations and the like. Blanks
// beside other content are dropped by reading, so a text that came with them is not compact; the
// serializer writes them only for a document that holds such a text of its own (read from
// "&#13;", say), so in a text it just wrote (`serialized`) they stand. The texts to stamp are
// those of the first EventRecordID and the first Channel of the first System, each when it is its
// element's only content, as reading takes them.
bool EventDocument::LocateStampsInCompactText(bool serialized) {
  record_id_text_.reset();
  channel_text_.reset();
  auto fail = [this] {
    record_id_text_.reset();
    channel_text_.reset();
    return false;
  };
  const std::string_view xml = xml_;
  const std::size_t size = xml.size();
  if (size == 0 || xml[0] != '<') return false;
  int depth = 0;  // elements open
  bool system_seen = false;
  bool in_system = false;
  bool record_id_seen = false;
  bool channel_seen = false;
  bool just_opened = false;                  // the last thing read opened an element
  std::optional<TextSpan>* stamp = nullptr;  // the element just opened is one to stamp
  std::size_t at = 0;
  while (at < size) {
    if (xml[at] != '<') {
      const std::size_t begin = at;
      at = CompactRunEnd(xml, at, false);
      if (at >= size || xml[at] != '<') return fail();
      const bool only_content = just_opened && at + 1 < size && xml[at + 1] == '/';
      if (!only_content && !serialized && IsBlank(xml.substr(begin, at - begin))) return fail();
      if (stamp != nullptr && only_content) *stamp = TextSpan{begin, at - begin};
      stamp = nullptr;
      just_opened = false;
      continue;
    }
    // Single characters are compared where they can be: this runs for every tag of every event.
    const char after_open = at + 1 < size ? xml[at + 1] : '\0';
    if (after_open == '/') {
      if (just_opened) {
        // An element without content is written as <name/>: this one holds an empty text, which
        // reading never makes (a "&#0;" read earlier, or an empty value stamped in).
        if (!serialized) return fail();
        if (stamp != nullptr) *stamp = TextSpan{at, 0};
        just_opened = false;
      }
      std::size_t end = at + 2;
      while (end < size && IsCompactName(xml[end])) ++end;
      if (end == at + 2 || end == size || xml[end] != '>') return fail();
      at = end + 1;
      stamp = nullptr;
      if (--depth == 1) in_system = false;
      if (depth == 0) return at == size || fail();
      continue;
    }
    if (after_open == '!' && xml.compare(at, 9, "<![CDATA[") == 0) {
      // Kept as it is: its text cannot hold the "]]>" that would make it two sections.
      const std::size_t end = xml.find("]]>", at + 9);
      if (depth == 0 || end == std::string_view::npos) return fail();
      at = end + 3;
      stamp = nullptr;
      just_opened = false;
      continue;
    }
    std::size_t end = at + 1;
    while (end < size && IsCompactName(xml[end])) ++end;
    if (end == at + 1) return fail();  // comments, declarations and the like
    const std::string_view name = xml.substr(at + 1, end - at - 1);
    while (end < size && xml[end] == ' ') {
      const std::size_t attribute_name = ++end;
      while (end < size && IsCompactName(xml[end])) ++end;
      if (end == attribute_name || end + 1 >= size || xml[end] != '=' || xml[end + 1] != '\'') return fail();
      end = CompactRunEnd(xml, end + 2, true);
      if (end >= size || xml[end] != '\'') return fail();
      ++end;
    }
    bool empty = false;
    if (end + 1 < size && xml[end] == '/' && xml[end + 1] == '>') {
      empty = true;
      at = end + 2;
    } else if (end < size && xml[end] == '>') {
      at = end + 1;
    } else {
      return fail();
    }
    stamp = nullptr;
    if (depth == 1 && !system_seen && LocalName(name) == "System") {
      system_seen = true;
      in_system = !empty;
    } else if (in_system && depth == 2) {
      const std::string_view local = LocalName(name);
      bool* seen = local == "EventRecordID" ? &record_id_seen : local == "Channel" ? &channel_seen : nullptr;
      if (seen != nullptr && !*seen) {
        *seen = true;
        if (!empty) stamp = local == "Channel" ? &channel_text_ : &record_id_text_;
      }
    }
    just_opened = !empty;
    if (!empty) {
      ++depth;
    } else if (depth == 0) {
      return at == size || fail();  // the whole document is one empty element
    }
  }
  return fail();  // the document ends inside an element
}

void EventDocument::SetSystemText(std::string_view local_name, std::optional<TextSpan>& span,
                                  std::string_view value) {
  if (!span) {
    // Missing or irregular: edit the parsed document and find both texts again. The text holds
    // blanks between elements only where the document holds them as texts of its own (such as a
    // "&#13;" read earlier), which reading as usual would drop: here every one is kept.
    pugi::xml_document document;
    const unsigned keep_blanks = (EventParseFlags() & ~pugi::parse_ws_pcdata_single) | pugi::parse_ws_pcdata;
    if (!document.load_buffer(xml_.data(), xml_.size(), keep_blanks, pugi::encoding_utf8)) {
      return;
    }
    SetSystemTextNode(Child(document.document_element(), "System"), local_name, value);
    xml_ = Serialize(document, xml_.size() + value.size() + kStampRoom);
    LocateStampsInCompactText(true);
    return;
  }
  std::string escaped;
  AppendEscapedValue(escaped, value, false);
  const TextSpan old = *span;
  xml_.replace(old.offset, old.size, escaped);
  span->size = escaped.size();
  const auto shift = static_cast<std::ptrdiff_t>(escaped.size()) - static_cast<std::ptrdiff_t>(old.size);
  for (auto* other : {&record_id_text_, &channel_text_}) {
    if (*other && (*other)->offset > old.offset) {
      (*other)->offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>((*other)->offset) + shift);
    }
  }
}

void EventDocument::SetRecordId(std::uint64_t record_id) {
  SetSystemText("EventRecordID", record_id_text_, std::to_string(record_id));
  fields_.record_id = record_id;
}

void EventDocument::SetChannel(std::string_view channel) {
  SetSystemText("Channel", channel_text_, channel);
  fields_.channel = std::string(channel);
}

std::vector<std::string> EventDocument::InsertionStrings() const {
  if (encoded_inserts_) return DecodeInsertionStrings(*encoded_inserts_);
  if (has_event_data_) {
    std::vector<std::string> inserts;
    inserts.reserve(fields_.data.size());
    for (const auto& item : fields_.data) inserts.push_back(item.second);
    return inserts;
  }
  return InsertionStringsOf(xml_).value_or(std::vector<std::string>{});
}

std::string_view EventDocument::EncodedInsertionStrings(std::string& storage) const {
  if (encoded_inserts_) return *encoded_inserts_;
  storage.clear();
  if (has_event_data_) {
    for (const auto& item : fields_.data) AppendEncodedInsertionString(storage, item.second);
  } else {
    for (const std::string& insert : InsertionStrings()) AppendEncodedInsertionString(storage, insert);
  }
  return storage;
}

void AppendEncodedInsertionString(std::string& encoded, std::string_view insert) {
  encoded += insert;
  encoded += '\0';
}

std::vector<std::string> DecodeInsertionStrings(std::string_view encoded) {
  std::vector<std::string> inserts;
  inserts.reserve(static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '\0')));
  while (!encoded.empty()) {
    const std::size_t end = std::min(encoded.find('\0'), encoded.size());
    inserts.emplace_back(encoded.substr(0, end));
    encoded.remove_prefix(std::min(end + 1, encoded.size()));
  }
  return inserts;
}

Result<std::vector<std::string>> InsertionStringsOf(std::string_view xml) {
  auto inputs = MessageInputsOf(xml);
  if (!inputs) return std::unexpected(inputs.error());
  return std::move(inputs->insertion_strings);
}

Result<MessageInputs> MessageInputsOf(std::string_view xml) {
  pugi::xml_document document;
  if (auto loaded = LoadDocument(document, xml); !loaded) return std::unexpected(loaded.error());
  pugi::xml_node root = document.document_element();
  if (!root || LocalName(root.name()) != "Event") return Fail("event XML has no Event root element");
  return MessageInputs{static_cast<bool>(Child(root, "RenderingInfo")), InsertionStringsFrom(root)};
}

// ---- splitting an export ---------------------------------------------------------------------

namespace {
constexpr std::size_t kSplitterPiece = 64 * 1024;

// The bytes that matter inside a tag: quotes, the brackets of a declaration's internal subset, and
// the angle brackets.
constexpr std::array<bool, 256> kTagSyntax = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("'\"[]<>")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

bool EventXmlSplitter::Fill() {
  if (!in_) return false;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kSplitterPiece);
  in_.read(buffer_.data() + old_size, static_cast<std::streamsize>(kSplitterPiece));
  buffer_.resize(old_size + static_cast<std::size_t>(in_.gcount()));
  return buffer_.size() > old_size;
}

Error EventXmlSplitter::Malformed(std::string_view what, std::size_t at) const {
  return Error(fmt::format("malformed XML at offset {}: {}", consumed_ + at, what));
}

// The end of the markup construct that starts with the '<' at `at`: a tag (quoted attribute
// values may hold '>'), a comment, CDATA, a processing instruction or a declaration.
Result<std::size_t> EventXmlSplitter::MarkupEnd(std::size_t at) {
  auto available = [&](std::size_t count) {
    while (buffer_.size() < at + count) {
      if (!Fill()) return false;
    }
    return true;
  };
  auto after = [&](std::string_view token, std::size_t from) -> Result<std::size_t> {
    while (true) {
      std::size_t found = buffer_.find(token, from);
      if (found != std::string::npos) return found + token.size();
      from = std::max(from, buffer_.size() >= token.size() ? buffer_.size() - token.size() + 1 : 0);
      if (!Fill()) return std::unexpected(Malformed("the input ends inside markup", at));
    }
  };
  if (!available(2)) return std::unexpected(Malformed("the input ends inside markup", at));
  if (buffer_[at + 1] == '?') return after("?>", at + 2);
  if (buffer_[at + 1] == '!') {
    if (available(4) && buffer_.compare(at, 4, "<!--") == 0) return after("-->", at + 4);
    if (available(9) && buffer_.compare(at, 9, "<![CDATA[") == 0) return after("]]>", at + 9);
  }
  // A tag or a declaration: up to the first '>' outside quotes (and, for a declaration, outside
  // its internal subset). Names, blanks and quoted values are skipped whole; only the bytes in
  // kTagSyntax are looked at one by one.
  const bool declaration = buffer_[at + 1] == '!';
  int brackets = 0;
  for (std::size_t i = at + 1;; ++i) {
    while (i < buffer_.size() && !kTagSyntax[static_cast<unsigned char>(buffer_[i])]) ++i;
    if (i == buffer_.size()) {
      if (!Fill()) return std::unexpected(Malformed("the input ends inside a tag", at));
      --i;  // look at the same place again
      continue;
    }
    const char c = buffer_[i];
    if (c == '\'' || c == '"') {
      std::size_t closing = buffer_.find(c, i + 1);
      while (closing == std::string::npos) {
        const std::size_t searched = buffer_.size();
        if (!Fill()) return std::unexpected(Malformed("the input ends inside a tag", at));
        closing = buffer_.find(c, searched);
      }
      i = closing;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    } else if (c == '<' && !declaration) {
      return std::unexpected(Malformed("'<' inside a tag", i));
    }
  }
}

// The end of the element named `name` whose content starts at `at`, found by looking only at the
// tags that may start or end an element of that name, and whole at markup that may hide a '<'
// (comments, CDATA, processing instructions): in well-formed XML no other '<' can be anything but
// the start of a tag. An error when the input ends first (the careful scan then tells where).
Result<std::size_t> EventXmlSplitter::QuickElementEnd(std::string_view name, std::size_t at) {
  // Whether the tag name starting at `from` is `name`.
  auto is_name_at = [&](std::size_t from) {
    while (buffer_.size() < from + name.size() + 1) {
      if (!Fill()) return false;
    }
    if (buffer_.compare(from, name.size(), name) != 0) return false;
    const char after = buffer_[from + name.size()];
    return after == '>' || after == '/' || IsBlank(after);
  };
  int depth = 1;
  while (true) {
    std::size_t next = buffer_.find('<', at);
    while (next == std::string::npos) {
      const std::size_t searched = buffer_.size();
      if (!Fill()) return std::unexpected(Error("the input ends inside the element"));
      next = buffer_.find('<', searched);
    }
    while (buffer_.size() < next + 2) {
      if (!Fill()) return std::unexpected(Error("the input ends inside the element"));
    }
    const char kind = buffer_[next + 1];
    if (kind == '/') {
      if (!is_name_at(next + 2)) {
        at = next + 2;
        continue;
      }
      auto markup_end = MarkupEnd(next);
      if (!markup_end) return std::unexpected(markup_end.error());
      at = *markup_end;
      if (--depth == 0) return at;
    } else if (kind == '!' || kind == '?') {
      auto markup_end = MarkupEnd(next);
      if (!markup_end) return std::unexpected(markup_end.error());
      at = *markup_end;
    } else if (is_name_at(next + 1)) {
      auto markup_end = MarkupEnd(next);
      if (!markup_end) return std::unexpected(markup_end.error());
      if (buffer_[*markup_end - 2] != '/') ++depth;
      at = *markup_end;
    } else {
      at = next + 1;
    }
  }
}

// As QuickElementEnd, looking at every tag, so that malformed input is told where it goes wrong.
Result<std::size_t> EventXmlSplitter::CarefulElementEnd(std::string_view name, std::size_t start,
                                                        std::size_t at) {
  int depth = 1;
  while (depth > 0) {
    std::size_t next = buffer_.find('<', at);
    while (next == std::string::npos) {
      const std::size_t searched = buffer_.size();
      if (!Fill())
        return std::unexpected(Malformed(fmt::format("the input ends inside element {}", name), start));
      next = buffer_.find('<', searched);
    }
    auto markup_end = MarkupEnd(next);
    if (!markup_end) return std::unexpected(markup_end.error());
    std::string_view inner(buffer_.data() + next, *markup_end - next);
    if (inner.starts_with("</")) {
      --depth;
    } else if (inner[1] != '!' && inner[1] != '?' && !inner.ends_with("/>")) {
      ++depth;
    }
    at = *markup_end;
  }
  return at;
}

Result<std::optional<std::string_view>> EventXmlSplitter::Next() {
  // What was handed out before is done with: drop it from the buffer once it amounts to a piece,
  // so that the rest is moved about once per piece rather than once per event.
  if (position_ >= kSplitterPiece) {
    buffer_.erase(0, position_);
    consumed_ += position_;
    position_ = 0;
  }
  while (true) {
    while (position_ < buffer_.size() && IsBlank(buffer_[position_])) ++position_;
    if (position_ == buffer_.size()) {
      if (!Fill()) {
        if (!open_.empty()) {
          return std::unexpected(
              Malformed(fmt::format("the input ends inside element {}", open_.back()), position_));
        }
        return std::optional<std::string_view>();
      }
      continue;
    }
    if (consumed_ + position_ == 0 && buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      position_ = 3;
      continue;
    }
    if (buffer_[position_] != '<')
      return std::unexpected(Malformed("text outside an Event element", position_));
    auto end = MarkupEnd(position_);
    if (!end) return std::unexpected(end.error());
    std::string_view markup(buffer_.data() + position_, *end - position_);
    if (markup.starts_with("<?") || markup.starts_with("<!--") ||
        (markup.starts_with("<!") && !markup.starts_with("<![CDATA["))) {
      position_ = *end;
      continue;
    }
    if (markup.starts_with("<![CDATA["))
      return std::unexpected(Malformed("text outside an Event element", position_));
    std::string name(TagName(markup));
    if (markup.starts_with("</")) {
      if (open_.empty() || open_.back() != name) {
        return std::unexpected(Malformed(fmt::format("unexpected end tag {}", name), position_));
      }
      open_.pop_back();
      position_ = *end;
      continue;
    }
    const bool empty = markup.ends_with("/>");
    if (LocalName(name) != "Event") {
      if (!open_.empty())
        return std::unexpected(Malformed(fmt::format("unexpected element {}", name), position_));
      if (!empty) open_.push_back(std::move(name));
      position_ = *end;
      continue;
    }
    // An Event element: up to the end tag that closes it. Most inputs are read by the quick scan;
    // the careful one, which looks at every tag, tells where an input that ends early went wrong.
    const std::size_t start = position_;
    std::size_t at = *end;
    if (!empty) {
      auto element_end = QuickElementEnd(name, at);
      if (!element_end) element_end = CarefulElementEnd(name, start, at);
      if (!element_end) return std::unexpected(element_end.error());
      at = *element_end;
    }
    position_ = at;
    return std::optional<std::string_view>(std::string_view(buffer_.data() + start, at - start));
  }
}

namespace {

void AppendRenderingInfoXml(std::string& out, const RenderingTexts& t) {
  out += "<RenderingInfo Culture='en-US'>";
  auto element = [&](std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    AppendEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
  };
  if (t.message) element("Message", *t.message);
  element("Level", t.level);
  element("Task", t.task);
  element("Opcode", t.opcode);
  element("Channel", t.channel);
  element("Provider", t.provider);
  out += "<Keywords>";
  for (const auto& keyword : t.keywords) element("Keyword", keyword);
  out += "</Keywords></RenderingInfo>";
}

}  // namespace

Result<std::string> WithRenderingInfo(std::string_view event_xml, const RenderingTexts& texts) {
  // The root's end tag is the last tag of the document; the texts go in front of it.
  std::string_view trimmed = Trim(event_xml);
  auto end_tag = trimmed.rfind("</");
  if (end_tag != std::string_view::npos && trimmed.back() == '>') {
    std::string_view name = Trim(trimmed.substr(end_tag + 2, trimmed.size() - end_tag - 3));
    if (LocalName(name) == "Event") {
      std::size_t texts_size = 256 + (texts.message ? texts.message->size() : 0) + texts.level.size() +
                               texts.task.size() + texts.opcode.size() + texts.channel.size() +
                               texts.provider.size();
      for (const auto& keyword : texts.keywords) texts_size += keyword.size() + 20;
      std::string out;
      out.reserve(trimmed.size() + texts_size);
      out.append(trimmed.substr(0, end_tag));
      AppendRenderingInfoXml(out, texts);
      out.append(trimmed.substr(end_tag));
      return out;
    }
  }
  return Fail("event XML does not end with the end tag of its Event element");
}

Result<std::int64_t> ParseSystemTime(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("'{}' is not a valid SystemTime", text)); };
  auto digits = [&](std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  std::size_t at = 19;
  std::int64_t fraction_ns = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++count > 9) return bad();
      fraction_ns += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (count == 0) return bad();
  }
  std::int64_t offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours, offset_minutes;
    if (!digits(at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return bad();
    }
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != text.size()) return bad();
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
                         second - offset_seconds;
  return seconds * 1'000'000'000LL + fraction_ns;
}

std::string FormatSystemTime(std::int64_t ns_since_epoch) {
  using namespace std::chrono;
  sys_time<nanoseconds> time{nanoseconds(ns_since_epoch)};
  auto day = floor<days>(time);
  year_month_day date(day);
  hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string ExpandTemplate(std::string_view message_template, const std::vector<std::string>& inserts) {
  std::string out;
  out.reserve(message_template.size());
  for (std::size_t i = 0; i < message_template.size(); ++i) {
    // The text up to the next '%' is copied whole.
    const std::size_t percent = std::min(message_template.find('%', i), message_template.size());
    out.append(message_template.substr(i, percent - i));
    i = percent;
    if (i >= message_template.size()) break;
    char c = message_template[i];
    if (i + 1 == message_template.size()) {
      out += c;
      continue;
    }
    char next = message_template[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next == 'n') {
      out += "\r\n";
      ++i;
    } else if (next == 't') {
      out += '\t';
      ++i;
    } else if (next >= '1' && next <= '9') {
      std::size_t end = i + 2;
      if (end < message_template.size() && message_template[end] >= '0' && message_template[end] <= '9')
        ++end;
      std::size_t index = 0;
      std::from_chars(message_template.data() + i + 1, message_template.data() + end, index);
      // A printf-style conversion such as %1!s! formats the same text.
      std::size_t after = end;
      if (after < message_template.size() && message_template[after] == '!') {
        auto close = message_template.find('!', after + 1);
        if (close != std::string_view::npos) after = close + 1;
      }
      if (index <= inserts.size()) {
        out += inserts[index - 1];
      } else {
        out.append(message_template.substr(i, after - i));
      }
      i = after - 1;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillon::platform::standin
