#include "eventlog/event_xml.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/time_format.h"

namespace quillon::eventlog {
namespace {

// At most this much of an offending value is quoted in an error text.
constexpr std::size_t kQuotedValueLimit = 64;

std::string Quote(std::string_view value) {
  if (value.size() <= kQuotedValueLimit) return std::string(value);
  return fmt::format("{}... ({} bytes)", value.substr(0, kQuotedValueLimit), value.size());
}

// Checks that `text` is UTF-8 without NUL bytes (XML allows neither broken sequences nor NUL, and the
// parser would silently carry both into the event's texts). Returns the offset of the first bad byte.
std::optional<std::size_t> FindInvalidUTF8(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII without NUL are skipped sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= size) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      int zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128()));
      if (_mm_movemask_epi8(block) != 0 || zeros != 0) break;
      i += 16;
    }
#endif
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      constexpr std::uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      bool has_zero = ((word - kLow) & ~word & kHigh) != 0;
      if ((word & kHigh) != 0 || has_zero) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char byte = data[i];
    if (byte == 0) return i;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t c;
    if ((byte & 0xE0) == 0xC0) {
      length = 2, c = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, c = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, c = byte & 0x07;
    } else {
      return i;
    }
    if (i + length > size) return i;
    for (std::size_t k = 1; k < length; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return i;
      c = (c << 6) | (data[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return i;
    i += length;
  }
  return std::nullopt;
}

// A qualified name ("p:Local" or "Local") split at its first colon, found in one pass.
struct SplitName {
  std::string_view prefix;  // empty when there is none
  std::string_view local;
};

SplitName Split(const char* qualified) {
  std::string_view name(qualified);
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// The part of a qualified name behind its prefix.
std::string_view LocalName(const char* qualified) {
  return Split(qualified).local;
}

// Whether an attribute's qualified name has the local name `local` and is no namespace declaration.
bool AttributeNameIs(const char* qualified, std::string_view local) {
  // The usual case, a name without a prefix, is settled without measuring the name first.
  if (std::strncmp(qualified, local.data(), local.size()) == 0 && qualified[local.size()] == '\0') {
    return local != "xmlns";
  }
  const char* colon = std::strchr(qualified, ':');
  if (colon == nullptr || std::string_view(qualified, colon - qualified) == "xmlns") return false;
  return std::string_view(colon + 1) == local;
}

// The values of several attributes, found in one pass over the element's attributes: for each name
// the first attribute with that local name (namespace declarations excluded), or empty.
template <std::size_t N>
std::array<std::string_view, N> AttributeValues(pugi::xml_node node,
                                                const std::array<std::string_view, N>& names) {
  std::array<std::string_view, N> values{};
  std::array<bool, N> found{};
  std::size_t missing = N;
  for (pugi::xml_attribute attribute = node.first_attribute(); attribute && missing > 0;
       attribute = attribute.next_attribute()) {
    const char* name = attribute.name();
    for (std::size_t i = 0; i < N; ++i) {
      if (!found[i] && AttributeNameIs(name, names[i])) {
        found[i] = true;
        --missing;
        values[i] = attribute.value();
        break;
      }
    }
  }
  return values;
}

std::string_view AttributeValue(pugi::xml_node node, std::string_view local) {
  return AttributeValues<1>(node, {local})[0];
}

bool IsText(pugi::xml_node node) {
  pugi::xml_node_type type = node.type();
  return type == pugi::node_pcdata || type == pugi::node_cdata;
}

// The element's own character data: its text and CDATA children, without the text of nested elements.
// The parser keeps an element's leading text as the element's value (see kParseOptions), so a leaf
// element's text is seen in place; only mixed content is joined, in `scratch`.
std::string_view CharData(pugi::xml_node node, std::string& scratch) {
  std::string_view leading = node.value();
  pugi::xml_node child = node.first_child();
  while (child && !IsText(child)) child = child.next_sibling();
  if (!child) return leading;
  scratch.assign(leading);
  for (; child; child = child.next_sibling()) {
    if (IsText(child)) scratch += child.value();
  }
  return scratch;
}

std::string CharData(pugi::xml_node node) {
  std::string scratch;
  std::string_view text = CharData(node, scratch);
  return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

std::string_view TrimXMLSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Decodes an unsigned decimal number into `out`; empty text is 0. `what` names the field for errors.
template <typename Number>
Status ParseNumber(std::string_view text, std::string_view what, Number& out) {
  std::string_view digits = TrimXMLSpace(text);
  if (digits.empty()) {
    out = 0;
    return Ok();
  }
  Number value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("invalid {} '{}': value out of range for an unsigned {}-bit number", what,
                            Quote(digits), std::numeric_limits<Number>::digits));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("invalid {} '{}': not an unsigned decimal number", what, Quote(digits)));
  }
  out = value;
  return Ok();
}

// Resolves the namespace of an element name ("p:Local" or "Local") by the declarations in scope; an
// undeclared prefix stands for itself.
std::string NamespaceOf(pugi::xml_node element) {
  std::string_view name = element.name();
  std::size_t colon = name.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string declaration = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (pugi::xml_node scope = element; scope && scope.type() == pugi::node_element; scope = scope.parent()) {
    if (pugi::xml_attribute found = scope.attribute(declaration.c_str())) return found.value();
  }
  return std::string(prefix);
}

// One pair per child element, in document order.
void DecodePairs(pugi::xml_node parent, std::vector<KeyValue>& pairs) {
  std::size_t count = 0;
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) ++count;
  pairs.reserve(pairs.size() + count);
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = AttributeValue(child, "Name");
    pairs.push_back(KeyValue{std::string(name.empty() ? LocalName(child.name()) : name), CharData(child)});
  }
}

template <typename Visit>
void ForEachChildElement(pugi::xml_node node, Visit&& visit) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) visit(child, LocalName(child.name()));
  }
}

Status DecodeTimeCreated(pugi::xml_node element, TimeCreated& out) {
  auto [system_time, raw_time_text] = AttributeValues<2>(element, {"SystemTime", "RawTime"});
  if (!system_time.empty()) {
    // Fractions of a second have at most nine digits (nanoseconds).
    std::size_t point = system_time.find('.');
    if (point != std::string_view::npos) {
      std::size_t digits = 0;
      while (point + 1 + digits < system_time.size() &&
             std::isdigit(static_cast<unsigned char>(system_time[point + 1 + digits]))) {
        ++digits;
      }
      if (digits > 9) {
        return Fail(
            fmt::format("failed to unmarshal TimeCreated SystemTime='{}': more than nine fraction digits",
                        Quote(system_time)));
      }
    }
    auto parsed = ParseRFC3339(system_time);
    if (!parsed) {
      return Fail(fmt::format("failed to unmarshal TimeCreated SystemTime='{}': {}", Quote(system_time),
                              parsed.error().Text()));
    }
    out.SystemTime = *parsed;
    return Ok();
  }
  std::uint64_t raw_time = 0;
  if (auto status = ParseNumber(raw_time_text, "TimeCreated RawTime", raw_time); !status) {
    return status;
  }
  if (raw_time != 0) return Fail(fmt::format("failed to unmarshal TimeCreated RawTime='{}'", raw_time));
  out.SystemTime = kZeroTime;
  return Ok();
}

Status DecodeSystem(pugi::xml_node system, Event& event) {
  Status status = Ok();
  std::string scratch;  // the text of an element with mixed content
  auto number = [&status](std::string_view text, std::string_view what, auto& field) {
    if (status) status = ParseNumber(text, what, field);
  };
  ForEachChildElement(system, [&](pugi::xml_node element, std::string_view name) {
    if (!status) return;
    if (name == "Provider") {
      auto [provider_name, guid, source] = AttributeValues<3>(element, {"Name", "Guid", "EventSourceName"});
      event.Provider.Name = provider_name;
      event.Provider.GUID = guid;
      event.Provider.EventSourceName = source;
    } else if (name == "EventID") {
      number(AttributeValue(element, "Qualifiers"), "EventID Qualifiers", event.EventIdentifier.Qualifiers);
      number(CharData(element, scratch), "EventID", event.EventIdentifier.ID);
    } else if (name == "Version") {
      number(CharData(element, scratch), "Version", event.Version);
    } else if (name == "Level") {
      number(CharData(element, scratch), "Level", event.LevelRaw);
    } else if (name == "Task") {
      number(CharData(element, scratch), "Task", event.TaskRaw);
    } else if (name == "Opcode") {
      number(CharData(element, scratch), "Opcode", event.OpcodeRaw);
    } else if (name == "TimeCreated") {
      status = DecodeTimeCreated(element, event.TimeCreated);
    } else if (name == "EventRecordID") {
      number(CharData(element, scratch), "EventRecordID", event.RecordID);
    } else if (name == "Correlation") {
      auto [activity, related] = AttributeValues<2>(element, {"ActivityID", "RelatedActivityID"});
      event.Correlation.ActivityID = activity;
      event.Correlation.RelatedActivityID = related;
    } else if (name == "Execution") {
      Execution& x = event.Execution;
      static constexpr std::array<std::string_view, 7> kNames = {
          "ProcessID", "ThreadID", "ProcessorID", "SessionID", "KernelTime", "UserTime", "ProcessorTime"};
      std::uint32_t* fields[] = {&x.ProcessID,  &x.ThreadID, &x.ProcessorID,  &x.SessionID,
                                 &x.KernelTime, &x.UserTime, &x.ProcessorTime};
      static constexpr std::string_view kWhat[] = {
          "Execution ProcessID",  "Execution ThreadID", "Execution ProcessorID",  "Execution SessionID",
          "Execution KernelTime", "Execution UserTime", "Execution ProcessorTime"};
      auto values = AttributeValues(element, kNames);
      for (std::size_t i = 0; i < kNames.size(); ++i) number(values[i], kWhat[i], *fields[i]);
    } else if (name == "Channel") {
      event.Channel = CharData(element);
    } else if (name == "Computer") {
      event.Computer = CharData(element);
    } else if (name == "Security") {
      event.User.Identifier = AttributeValue(element, "UserID");
    }
  });
  return status;
}

void DecodeUserData(pugi::xml_node user_data, UserData& out) {
  for (pugi::xml_node first = user_data.first_child(); first; first = first.next_sibling()) {
    if (first.type() != pugi::node_element) continue;
    out.Name = QualifiedName{NamespaceOf(first), std::string(LocalName(first.name()))};
    DecodePairs(first, out.Pairs);
    return;  // whatever follows the first child is not part of the event
  }
}

void DecodeRenderingInfo(pugi::xml_node info, Event& event) {
  ForEachChildElement(info, [&](pugi::xml_node element, std::string_view name) {
    if (name == "Message") {
      event.Message = CharData(element);
    } else if (name == "Level") {
      event.Level = CharData(element);
    } else if (name == "Task") {
      event.Task = CharData(element);
    } else if (name == "Opcode") {
      event.Opcode = CharData(element);
    } else if (name == "Keywords") {
      ForEachChildElement(element, [&](pugi::xml_node keyword, std::string_view keyword_name) {
        if (keyword_name == "Keyword") event.Keywords.push_back(CharData(keyword));
      });
    }
  });
}

Status DecodeProcessingErrorData(pugi::xml_node data, Event& event) {
  Status status = Ok();
  ForEachChildElement(data, [&](pugi::xml_node element, std::string_view name) {
    if (!status) return;
    if (name == "ErrorCode") {
      std::string scratch;
      status =
          ParseNumber(CharData(element, scratch), "ProcessingErrorData ErrorCode", event.RenderErrorCode);
    } else if (name == "DataItemName") {
      event.RenderErrorDataItemName = CharData(element);
    }
  });
  return status;
}

}  // namespace

Result<Event> UnmarshalEventXML(std::string_view xml) {
  if (auto bad = FindInvalidUTF8(xml)) {
    return Fail(fmt::format("XML syntax error at byte {}: {}", *bad,
                            xml[*bad] == '\0' ? "NUL character" : "invalid UTF-8"));
  }
  pugi::xml_document document;
  // White-space-only text is kept: it can be the whole value of a Data element. Text outside the root
  // element is kept too (as a fragment would), so that it can be refused below. An element's leading
  // text becomes its value instead of a node of its own, which saves a node for every leaf element.
  constexpr unsigned kParseOptions =
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_embed_pcdata;
  // The parser works in place on a copy held by the thread, which saves it an allocation per event;
  // the document points into that copy and is gone before the copy is reused.
  thread_local std::vector<char> copy;
  constexpr std::size_t kKeptCopySize = 1 << 20;  // a rare huge event does not pin its size for good
  if (copy.capacity() > kKeptCopySize && xml.size() <= kKeptCopySize) std::vector<char>().swap(copy);
  copy.assign(xml.begin(), xml.end());
  pugi::xml_parse_result parsed =
      document.load_buffer_inplace(copy.data(), copy.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Fail(fmt::format("XML syntax error at byte {}: {}", parsed.offset, parsed.description()));
  }

  pugi::xml_node root;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
        !TrimXMLSpace(node.value()).empty()) {
      return Fail("XML syntax error: text outside the root element");
    }
    if (node.type() != pugi::node_element) continue;
    if (root) return Fail("XML syntax error: more than one root element");
    root = node;
  }
  if (!root) return Fail("XML syntax error: no root element");
  if (LocalName(root.name()) != "Event") {
    return Fail(fmt::format("expected element type <Event> but have <{}>", Quote(root.name())));
  }

  Event event;
  Status status = Ok();
  ForEachChildElement(root, [&](pugi::xml_node element, std::string_view name) {
    if (!status) return;
    if (name == "System") {
      status = DecodeSystem(element, event);
    } else if (name == "EventData") {
      DecodePairs(element, event.EventData.Pairs);
    } else if (name == "UserData") {
      DecodeUserData(element, event.UserData);
    } else if (name == "RenderingInfo") {
      DecodeRenderingInfo(element, event);
    } else if (name == "ProcessingErrorData") {
      status = DecodeProcessingErrorData(element, event);
    }
  });
  if (!status) return Fail(status.error());
  return event;
}

}  // namespace quillon::eventlog
