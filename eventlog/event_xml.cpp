#include "eventlog/event_xml.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <type_traits>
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

// What a text holds that some of the parser's options act on. Without it those options change
// nothing, and the parser takes its plain paths instead.
struct SpecialCharacters {
  bool ampersand = false;        // entity and character references to expand
  bool carriage_return = false;  // line ends to normalise
  bool white_space = false;      // tab, line feed or carriage return, which attribute values turn into blanks
};

// The outcome of CopyValidUTF8: the offset of the first bad byte, if any, and what the text holds.
struct CopiedText {
  std::optional<std::size_t> bad_byte;
  SpecialCharacters special;
};

// Copies `text` to `out` (at least text.size() bytes) and checks on the way that it is UTF-8 without NUL
// bytes (XML allows neither broken sequences nor NUL, and the parser would silently carry both into the
// event's texts). On a bad byte `out` holds a partial copy.
CopiedText CopyValidUTF8(std::string_view text, char* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  CopiedText result;
  auto bad = [&result](std::size_t at) {
    result.bad_byte = at;
    return result;
  };
  std::size_t i = 0;
  while (i < size) {
    // Runs of printable ASCII other than '&' are copied sixty-four, sixteen or eight bytes at a time;
    // anything else is looked at byte by byte below.
#if defined(__SSE2__)
    // Bytes from 0x80 on are negative as signed bytes, so one comparison finds both them and the
    // control characters.
    const __m128i space = _mm_set1_epi8(0x20), ampersand = _mm_set1_epi8('&');
    auto special = [&](__m128i block) {
      return _mm_or_si128(_mm_cmplt_epi8(block, space), _mm_cmpeq_epi8(block, ampersand));
    };
    while (i + 64 <= size) {
      const auto* in = reinterpret_cast<const __m128i*>(data + i);
      __m128i b0 = _mm_loadu_si128(in), b1 = _mm_loadu_si128(in + 1);
      __m128i b2 = _mm_loadu_si128(in + 2), b3 = _mm_loadu_si128(in + 3);
      __m128i any =
          _mm_or_si128(_mm_or_si128(special(b0), special(b1)), _mm_or_si128(special(b2), special(b3)));
      if (_mm_movemask_epi8(any) != 0) break;
      auto* to = reinterpret_cast<__m128i*>(out + i);
      _mm_storeu_si128(to, b0);
      _mm_storeu_si128(to + 1, b1);
      _mm_storeu_si128(to + 2, b2);
      _mm_storeu_si128(to + 3, b3);
      i += 64;
    }
    while (i + 16 <= size) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      if (_mm_movemask_epi8(special(block)) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
      i += 16;
    }
#endif
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      bool has_control = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
      std::uint64_t xor_ampersand = word ^ ('&' * kOnes);
      bool has_ampersand = ((xor_ampersand - kOnes) & ~xor_ampersand & kHigh) != 0;
      if ((word & kHigh) != 0 || has_control || has_ampersand) break;
      std::memcpy(out + i, &word, 8);
      i += 8;
    }
    if (i >= size) break;
    unsigned char byte = data[i];
    if (byte < 0x80) {
      if (byte < 0x20) {
        if (byte == 0) return bad(i);
        if (byte == '\r') result.special.carriage_return = true;
        if (byte == '\t' || byte == '\n' || byte == '\r') result.special.white_space = true;
      } else if (byte == '&') {
        result.special.ampersand = true;
      }
      out[i++] = static_cast<char>(byte);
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
      return bad(i);
    }
    if (i + length > size) return bad(i);
    for (std::size_t k = 1; k < length; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return bad(i);
      c = (c << 6) | (data[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad(i);
    std::memcpy(out + i, data + i, length);
    i += length;
  }
  return result;
}

// The parser's default reading of the text (references expanded, line ends normalised, white space in
// attribute values made blanks, CDATA kept), leaving out the steps that the text gives nothing to do.
// White-space-only text is kept: it can be the whole value of a Data element. Text outside the root
// element is kept too (as a fragment would), so that it can be refused. An element's leading text
// becomes its value instead of a node of its own, which saves a node for every leaf element.
// Comments, processing instructions and declarations are left out of the document, which
// ForEachChildElement relies on.
unsigned ParseOptions(const SpecialCharacters& special) {
  unsigned options =
      pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_embed_pcdata;
  if (special.ampersand) options |= pugi::parse_escapes;
  if (special.carriage_return) options |= pugi::parse_eol;
  if (special.white_space) options |= pugi::parse_wconv_attribute;
  return options;
}

// Node and attribute handles are a single pointer that is null for "no node". Testing that inline
// spares a call into the library at every step of a walk, where the handle's own test is out of line.
static_assert(sizeof(pugi::xml_node) == sizeof(void*) && std::is_trivially_copyable_v<pugi::xml_node>);
static_assert(sizeof(pugi::xml_attribute) == sizeof(void*) &&
              std::is_trivially_copyable_v<pugi::xml_attribute>);
template <typename Handle>
bool Present(Handle handle) {
  return std::bit_cast<std::uintptr_t>(handle) != 0;
}

// Names and texts of the parsed document are NUL-terminated. The names compared are short and most
// comparisons fail at the first character, so they are compared inline rather than measured first.
[[gnu::always_inline]] inline bool Is(const char* text, std::string_view expected) {
  for (char c : expected) {
    if (*text++ != c) return false;
  }
  return *text == '\0';
}

// Whether a measured name is `expected`: mostly decided by the lengths, and otherwise compared in
// place rather than by a call to the library's general routine.
[[gnu::always_inline]] inline bool NameIs(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != expected[i]) return false;
  }
  return true;
}

// The part of a qualified name ("p:Local" or "Local") behind its prefix.
[[gnu::always_inline]] inline const char* LocalPart(const char* qualified) {
  for (const char* p = qualified; *p != '\0'; ++p) {
    if (*p == ':') return p + 1;
  }
  return qualified;
}

// The local part of a qualified name, measured in the same scan that finds it.
std::string_view LocalName(const char* qualified) {
  const char* local = qualified;
  const char* p = qualified;
  for (; *p != '\0'; ++p) {
    if (*p == ':' && local == qualified) local = p + 1;
  }
  return {local, static_cast<std::size_t>(p - local)};
}

// Whether an attribute's qualified name has the local name `local` and is no namespace declaration.
[[gnu::always_inline]] inline bool AttributeNameIs(const char* qualified, std::string_view local) {
  // The usual case, a name without a prefix.
  if (Is(qualified, local)) return local.size() != 5 || local != "xmlns";
  const char* part = LocalPart(qualified);
  if (part == qualified || (part - qualified == 6 && std::memcmp(qualified, "xmlns:", 6) == 0)) return false;
  return Is(part, local);
}

// The values of several attributes, found in one pass over the attributes from `first` on that ends as
// soon as all are found: for each name the first attribute with that local name (namespace
// declarations excluded), or an empty text.
template <std::size_t N>
std::array<const char*, N> AttributeValues(pugi::xml_attribute first,
                                           const std::array<std::string_view, N>& names) {
  std::array<const char*, N> values;
  values.fill("");
  std::array<bool, N> found{};
  std::size_t missing = N;
  for (pugi::xml_attribute attribute = first; Present(attribute); attribute = attribute.next_attribute()) {
    const char* name = attribute.name();
    for (std::size_t i = 0; i < N; ++i) {
      if (!found[i] && AttributeNameIs(name, names[i])) {
        found[i] = true;
        values[i] = attribute.value();
        if (--missing == 0) return values;
        break;
      }
    }
  }
  return values;
}

template <std::size_t N>
std::array<const char*, N> AttributeValues(pugi::xml_node node,
                                           const std::array<std::string_view, N>& names) {
  return AttributeValues<N>(node.first_attribute(), names);
}

const char* AttributeValue(pugi::xml_node node, std::string_view local) {
  return AttributeValues<1>(node.first_attribute(), {local})[0];
}

std::string CopyText(const char* text) {
  return std::string(text);
}

bool IsText(pugi::xml_node node) {
  pugi::xml_node_type type = node.type();
  return type == pugi::node_pcdata || type == pugi::node_cdata;
}

// Whether the element has text or CDATA children besides its leading text, which the parser keeps as
// the element's value (see ParseOptions), so that its character data must be joined.
bool HasTextChildren(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); Present(child); child = child.next_sibling()) {
    if (IsText(child)) return true;
  }
  return false;
}

// The character data of an element with text children: its leading text and the text and CDATA
// children, without the text of nested elements.
std::string JoinedCharData(pugi::xml_node node) {
  std::string text = node.value();
  for (pugi::xml_node child = node.first_child(); Present(child); child = child.next_sibling()) {
    if (IsText(child)) text += child.value();
  }
  return text;
}

// The element's own character data. A leaf element's text is its value, read in place.
std::string CharData(pugi::xml_node node) {
  return HasTextChildren(node) ? JoinedCharData(node) : CopyText(node.value());
}

// The same for a text that is only looked at; `scratch` holds the text when it has to be joined.
std::string_view CharData(pugi::xml_node node, std::string& scratch) {
  if (!HasTextChildren(node)) return node.value();
  scratch = JoinedCharData(node);
  return scratch;
}

bool IsXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimXMLSpace(std::string_view text) {
  while (!text.empty() && IsXMLSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXMLSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Decodes an unsigned decimal number into `out`; empty text is 0. `what` names the field for errors.
template <typename Number>
Status ParseNumber(std::string_view text, std::string_view what, Number& out) {
  // The usual text is a few digits and nothing else, too few to overflow the field.
  if (!text.empty() && text.size() <= static_cast<std::size_t>(std::numeric_limits<Number>::digits10)) {
    Number value = 0;
    bool only_digits = true;
    for (char c : text) {
      if (c < '0' || c > '9') {
        only_digits = false;
        break;
      }
      value = static_cast<Number>(value * 10 + static_cast<Number>(c - '0'));
    }
    if (only_digits) {
      out = value;
      return Ok();
    }
  }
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

// A pair as first found, its texts in the parsed document (a value made of several text nodes is joined
// when the pair is added). The list's storage is then reserved once at its final size.
struct FoundPair {
  std::string_view key;
  std::string_view value;
  pugi::xml_node element;
  bool mixed_content;  // the value is to be joined from the element's text children
};

// What a thread keeps between decodings, so that the parser's input copy and the list of pairs found
// are allocated once rather than for every event.
struct Workspace {
  std::vector<char> copy;
  std::vector<FoundPair> found;
};

// One pair per child element, in document order.
void DecodePairs(pugi::xml_node parent, PairList& pairs, std::vector<FoundPair>& found) {
  found.clear();
  std::size_t text_bytes = 0;
  bool mixed_content = false;
  for (pugi::xml_node child = parent.first_child(); Present(child); child = child.next_sibling()) {
    // Only elements have attributes, so a child with attributes needs no further look at its type.
    pugi::xml_attribute attributes = child.first_attribute();
    if (!Present(attributes) && child.type() != pugi::node_element) continue;
    // Filled in place: a pair built aside and then copied in costs a stall on the copy.
    FoundPair& pair = found.emplace_back();
    pair.element = child;
    pair.key = AttributeValues<1>(attributes, {"Name"})[0];
    if (pair.key.empty()) pair.key = LocalPart(child.name());
    pair.mixed_content = HasTextChildren(child);
    if (!pair.mixed_content) pair.value = child.value();
    mixed_content |= pair.mixed_content;
    text_bytes += pair.key.size() + pair.value.size();
  }
  if (!mixed_content) {
    pairs.Append(found.size(), [&](std::size_t i) { return KeyValueView{found[i].key, found[i].value}; });
    return;
  }
  pairs.Reserve(found.size(), text_bytes);
  for (const FoundPair& pair : found) {
    if (pair.mixed_content) {
      pairs.Add(pair.key, JoinedCharData(pair.element));
    } else {
      pairs.Add(pair.key, pair.value);
    }
  }
}

// Calls visit(element, local name) for each child element. The name comes measured, so that comparing
// it with the names looked for mostly ends at their lengths.
// With the parse options used here the document holds elements, text and CDATA only (no comments,
// processing instructions or declarations), and of those only elements have names: a child's name tells
// an element without a further call into the library.
template <typename Visit>
void ForEachChildElement(pugi::xml_node node, Visit&& visit) {
  for (pugi::xml_node child = node.first_child(); Present(child); child = child.next_sibling()) {
    const char* name = child.name();
    if (*name != '\0') visit(child, LocalName(name));
  }
}

Status DecodeTimeCreated(pugi::xml_node element, TimeCreated& out) {
  auto [system_time_text, raw_time_text] = AttributeValues<2>(element, {"SystemTime", "RawTime"});
  std::string_view system_time = system_time_text;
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
    // Sorted by first letter, so that each name is compared with the few that could match.
    switch (name.empty() ? '\0' : name[0]) {
      case 'C':
        if (NameIs(name, "Channel")) {
          event.Channel = CharData(element);
        } else if (NameIs(name, "Computer")) {
          event.Computer = CharData(element);
        } else if (NameIs(name, "Correlation")) {
          auto [activity, related] = AttributeValues<2>(element, {"ActivityID", "RelatedActivityID"});
          event.Correlation.ActivityID = CopyText(activity);
          event.Correlation.RelatedActivityID = CopyText(related);
        }
        break;
      case 'E':
        if (NameIs(name, "EventID")) {
          number(AttributeValue(element, "Qualifiers"), "EventID Qualifiers",
                 event.EventIdentifier.Qualifiers);
          number(CharData(element, scratch), "EventID", event.EventIdentifier.ID);
        } else if (NameIs(name, "EventRecordID")) {
          number(CharData(element, scratch), "EventRecordID", event.RecordID);
        } else if (NameIs(name, "Execution")) {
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
        }
        break;
      case 'L':
        if (NameIs(name, "Level")) number(CharData(element, scratch), "Level", event.LevelRaw);
        break;
      case 'O':
        if (NameIs(name, "Opcode")) number(CharData(element, scratch), "Opcode", event.OpcodeRaw);
        break;
      case 'P':
        if (NameIs(name, "Provider")) {
          auto [provider_name, guid, source] =
              AttributeValues<3>(element, {"Name", "Guid", "EventSourceName"});
          event.Provider.Name = CopyText(provider_name);
          event.Provider.GUID = CopyText(guid);
          event.Provider.EventSourceName = CopyText(source);
        }
        break;
      case 'S':
        if (NameIs(name, "Security")) event.User.Identifier = CopyText(AttributeValue(element, "UserID"));
        break;
      case 'T':
        if (NameIs(name, "Task")) {
          number(CharData(element, scratch), "Task", event.TaskRaw);
        } else if (NameIs(name, "TimeCreated")) {
          status = DecodeTimeCreated(element, event.TimeCreated);
        }
        break;
      case 'V':
        if (NameIs(name, "Version")) number(CharData(element, scratch), "Version", event.Version);
        break;
    }
  });
  return status;
}

void DecodeUserData(pugi::xml_node user_data, UserData& out, std::vector<FoundPair>& found) {
  for (pugi::xml_node first = user_data.first_child(); Present(first); first = first.next_sibling()) {
    if (first.type() != pugi::node_element) continue;
    out.Name = QualifiedName{NamespaceOf(first), std::string(LocalName(first.name()))};
    DecodePairs(first, out.Pairs, found);
    return;  // whatever follows the first child is not part of the event
  }
}

void DecodeRenderingInfo(pugi::xml_node info, Event& event) {
  ForEachChildElement(info, [&](pugi::xml_node element, std::string_view name) {
    if (NameIs(name, "Message")) {
      event.Message = CharData(element);
    } else if (NameIs(name, "Level")) {
      event.Level = CharData(element);
    } else if (NameIs(name, "Task")) {
      event.Task = CharData(element);
    } else if (NameIs(name, "Opcode")) {
      event.Opcode = CharData(element);
    } else if (NameIs(name, "Keywords")) {
      ForEachChildElement(element, [&](pugi::xml_node keyword, std::string_view keyword_name) {
        if (NameIs(keyword_name, "Keyword")) event.Keywords.push_back(CharData(keyword));
      });
    }
  });
}

Status DecodeProcessingErrorData(pugi::xml_node data, Event& event) {
  Status status = Ok();
  ForEachChildElement(data, [&](pugi::xml_node element, std::string_view name) {
    if (!status) return;
    if (NameIs(name, "ErrorCode")) {
      std::string scratch;
      status =
          ParseNumber(CharData(element, scratch), "ProcessingErrorData ErrorCode", event.RenderErrorCode);
    } else if (NameIs(name, "DataItemName")) {
      event.RenderErrorDataItemName = CharData(element);
    }
  });
  return status;
}

Status DecodeEvent(std::string_view xml, Event& event) {
  thread_local Workspace workspace;
  // The parser works in place on a copy held by the thread, which saves it an allocation per event;
  // the document points into that copy and is gone before the copy is reused. The copy only grows, so
  // it is never filled with zeros first.
  std::vector<char>& copy = workspace.copy;
  constexpr std::size_t kKeptCopySize = 1 << 20;  // a rare huge event does not pin its size for good
  if (copy.size() > kKeptCopySize && xml.size() <= kKeptCopySize) std::vector<char>().swap(copy);
  if (copy.size() < xml.size()) copy.resize(xml.size());
  CopiedText copied = CopyValidUTF8(xml, copy.data());
  if (std::optional<std::size_t> bad = copied.bad_byte) {
    return Fail(fmt::format("XML syntax error at byte {}: {}", *bad,
                            xml[*bad] == '\0' ? "NUL character" : "invalid UTF-8"));
  }
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer_inplace(
      copy.data(), xml.size(), ParseOptions(copied.special), pugi::encoding_utf8);
  if (!parsed) {
    return Fail(fmt::format("XML syntax error at byte {}: {}", parsed.offset, parsed.description()));
  }

  pugi::xml_node root;
  for (pugi::xml_node node = document.first_child(); Present(node); node = node.next_sibling()) {
    if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
        !TrimXMLSpace(node.value()).empty()) {
      return Fail("XML syntax error: text outside the root element");
    }
    if (node.type() != pugi::node_element) continue;
    if (Present(root)) return Fail("XML syntax error: more than one root element");
    root = node;
  }
  if (!Present(root)) return Fail("XML syntax error: no root element");
  if (!Is(LocalPart(root.name()), "Event")) {
    return Fail(fmt::format("expected element type <Event> but have <{}>", Quote(root.name())));
  }

  Status status = Ok();
  ForEachChildElement(root, [&](pugi::xml_node element, std::string_view name) {
    if (!status) return;
    if (NameIs(name, "System")) {
      status = DecodeSystem(element, event);
    } else if (NameIs(name, "EventData")) {
      DecodePairs(element, event.EventData.Pairs, workspace.found);
    } else if (NameIs(name, "UserData")) {
      DecodeUserData(element, event.UserData, workspace.found);
    } else if (NameIs(name, "RenderingInfo")) {
      DecodeRenderingInfo(element, event);
    } else if (NameIs(name, "ProcessingErrorData")) {
      status = DecodeProcessingErrorData(element, event);
    }
  });
  return status;
}

}  // namespace

Status UnmarshalEventXML(std::string_view xml, Event& event) {
  return DecodeEvent(xml, event);
}

Result<Event> UnmarshalEventXML(std::string_view xml) {
  // Decoded in place in the result, which is returned without a copy.
  Result<Event> decoded(std::in_place);
  if (Status status = DecodeEvent(xml, *decoded); !status)
    decoded = std::unexpected(std::move(status.error()));
  return decoded;
}

}  // namespace quillon::eventlog
