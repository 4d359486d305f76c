#include "platform/standin/event_xml.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <sstream>

namespace quillon::platform::standin {
namespace {

std::string_view LocalName(const char* name) {
  std::string_view full(name);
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

void SetSystemText(pugi::xml_node system, std::string_view local_name, std::string_view value) {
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
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

unsigned EventParseFlags() {
  // Keep values byte for byte: whitespace-only values and carriage returns are data.
  return (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
}

Result<EventDocument> EventDocument::Parse(std::string_view xml) {
  EventDocument doc;
  pugi::xml_parse_result parsed =
      doc.document_->load_buffer(xml.data(), xml.size(), EventParseFlags(), pugi::encoding_utf8);
  if (!parsed) {
    return Fail(fmt::format("malformed event XML at offset {}: {}", parsed.offset, parsed.description()));
  }
  if (auto status = doc.ReadFields(); !status) return std::unexpected(status.error());
  return doc;
}

Result<EventDocument> EventDocument::FromNode(const pugi::xml_node& event) {
  EventDocument doc;
  doc.document_->append_copy(event);
  if (auto status = doc.ReadFields(); !status) return std::unexpected(status.error());
  return doc;
}

Status EventDocument::ReadFields() {
  EventDocument& doc = *this;
  pugi::xml_node root = doc.document_->document_element();
  if (!root || LocalName(root.name()) != "Event") return Fail("event XML has no Event root element");
  pugi::xml_node system = Child(root, "System");
  if (!system) return Fail("event XML has no System element");

  EventFields& f = doc.fields_;
  pugi::xml_node provider = Child(system, "Provider");
  f.provider = Attribute(provider, "Name").value();
  f.provider_guid = Attribute(provider, "Guid").value();
  f.event_source_name = Attribute(provider, "EventSourceName").value();
  pugi::xml_node event_id = Child(system, "EventID");
  if (auto qualifiers = Attribute(event_id, "Qualifiers")) {
    std::uint16_t value = 0;
    if (auto ok = ParseNumber("Qualifiers", qualifiers.value(), value); !ok) return ok;
    f.qualifiers = value;
  }
  Status status = ParseNumber("EventID", event_id.child_value(), f.event_id);
  if (status) status = ParseNumber("Version", Child(system, "Version").child_value(), f.version);
  if (status) status = ParseNumber("Level", Child(system, "Level").child_value(), f.level);
  if (status) status = ParseNumber("Task", Child(system, "Task").child_value(), f.task);
  if (status) status = ParseNumber("Opcode", Child(system, "Opcode").child_value(), f.opcode);
  if (status) status = ParseNumber("Keywords", Child(system, "Keywords").child_value(), f.keywords);
  if (status)
    status = ParseNumber("EventRecordID", Child(system, "EventRecordID").child_value(), f.record_id);
  pugi::xml_node execution = Child(system, "Execution");
  if (status) status = ParseNumber("ProcessID", Attribute(execution, "ProcessID").value(), f.process_id);
  if (status) status = ParseNumber("ThreadID", Attribute(execution, "ThreadID").value(), f.thread_id);
  if (!status) return status;
  if (auto system_time = Attribute(Child(system, "TimeCreated"), "SystemTime");
      system_time && *system_time.value()) {
    auto time = ParseSystemTime(system_time.value());
    if (!time) return std::unexpected(time.error());
    f.time_created_ns = *time;
  }
  f.channel = std::string(Trim(Child(system, "Channel").child_value()));
  f.computer = std::string(Trim(Child(system, "Computer").child_value()));
  f.user_sid = Attribute(Child(system, "Security"), "UserID").value();
  if (pugi::xml_node event_data = Child(root, "EventData")) {
    for (pugi::xml_node data : event_data.children()) {
      if (data.type() != pugi::node_element) continue;
      f.data.emplace_back(Attribute(data, "Name").value(), data.child_value());
    }
  }
  return Ok();
}

EventDocument EventDocument::Build(const EventFields& f) {
  EventDocument doc;
  pugi::xml_node root = doc.document_->append_child("Event");
  root.append_attribute("xmlns").set_value(std::string(kEventNamespace).c_str());
  pugi::xml_node system = root.append_child("System");
  pugi::xml_node provider = system.append_child("Provider");
  provider.append_attribute("Name").set_value(f.provider.c_str());
  if (!f.provider_guid.empty()) provider.append_attribute("Guid").set_value(f.provider_guid.c_str());
  if (!f.event_source_name.empty()) {
    provider.append_attribute("EventSourceName").set_value(f.event_source_name.c_str());
  }
  pugi::xml_node event_id = system.append_child("EventID");
  if (f.qualifiers) event_id.append_attribute("Qualifiers").set_value(static_cast<unsigned>(*f.qualifiers));
  event_id.text().set(f.event_id);
  system.append_child("Version").text().set(static_cast<unsigned>(f.version));
  system.append_child("Level").text().set(static_cast<unsigned>(f.level));
  system.append_child("Task").text().set(static_cast<unsigned>(f.task));
  system.append_child("Opcode").text().set(static_cast<unsigned>(f.opcode));
  system.append_child("Keywords").text().set(fmt::format("0x{:x}", f.keywords).c_str());
  system.append_child("TimeCreated")
      .append_attribute("SystemTime")
      .set_value(FormatSystemTime(f.time_created_ns).c_str());
  system.append_child("EventRecordID").text().set(static_cast<unsigned long long>(f.record_id));
  system.append_child("Correlation");
  pugi::xml_node execution = system.append_child("Execution");
  execution.append_attribute("ProcessID").set_value(f.process_id);
  execution.append_attribute("ThreadID").set_value(f.thread_id);
  system.append_child("Channel").text().set(f.channel.c_str());
  system.append_child("Computer").text().set(f.computer.c_str());
  pugi::xml_node security = system.append_child("Security");
  if (!f.user_sid.empty()) security.append_attribute("UserID").set_value(f.user_sid.c_str());
  pugi::xml_node event_data = root.append_child("EventData");
  for (const auto& [name, value] : f.data) {
    pugi::xml_node data = event_data.append_child("Data");
    if (!name.empty()) data.append_attribute("Name").set_value(name.c_str());
    data.text().set(value.c_str());
  }
  doc.fields_ = f;
  return doc;
}

pugi::xml_node EventDocument::System() const {
  return Child(document_->document_element(), "System");
}

void EventDocument::SetRecordId(std::uint64_t record_id) {
  SetSystemText(System(), "EventRecordID", std::to_string(record_id));
  fields_.record_id = record_id;
}

void EventDocument::SetChannel(std::string_view channel) {
  SetSystemText(System(), "Channel", channel);
  fields_.channel = std::string(channel);
}

bool EventDocument::HasRenderingInfo() const {
  return static_cast<bool>(Child(document_->document_element(), "RenderingInfo"));
}

std::vector<std::string> EventDocument::InsertionStrings() const {
  std::vector<std::string> inserts;
  pugi::xml_node root = document_->document_element();
  pugi::xml_node holder = Child(root, "EventData");
  if (!holder) {
    if (pugi::xml_node user_data = Child(root, "UserData")) holder = user_data.first_child();
    while (holder && holder.type() != pugi::node_element) holder = holder.next_sibling();
  }
  for (pugi::xml_node item : holder.children()) {
    if (item.type() == pugi::node_element) inserts.emplace_back(item.child_value());
  }
  return inserts;
}

std::string EventDocument::Xml() const {
  StringWriter writer;
  document_->save(writer, "",
                  pugi::format_raw | pugi::format_no_declaration | pugi::format_attribute_single_quote,
                  pugi::encoding_utf8);
  return std::move(writer.out);
}

Result<std::vector<std::string>> InsertionStringsOf(std::string_view xml) {
  auto doc = EventDocument::Parse(xml);
  if (!doc) return std::unexpected(doc.error());
  return doc->InsertionStrings();
}

std::string RenderingInfoXml(const RenderingTexts& t) {
  std::string out = "<RenderingInfo Culture='en-US'>";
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
  return out;
}

Result<std::string> WithRenderingInfo(std::string_view event_xml, std::string_view rendering_info) {
  // The root's end tag is the last tag of the document.
  std::string_view trimmed = Trim(event_xml);
  auto end_tag = trimmed.rfind("</");
  if (end_tag != std::string_view::npos && trimmed.back() == '>') {
    std::string_view name = Trim(trimmed.substr(end_tag + 2, trimmed.size() - end_tag - 3));
    if (LocalName(std::string(name).c_str()) == "Event") {
      std::string out;
      out.reserve(trimmed.size() + rendering_info.size());
      out.append(trimmed.substr(0, end_tag));
      out.append(rendering_info);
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
    char c = message_template[i];
    if (c != '%' || i + 1 == message_template.size()) {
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
