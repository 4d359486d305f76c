// Event XML inside the event-log stand-in: reading the System fields out of an event document,
// writing a document from fields in the compact layout the system renders, and the RenderingInfo
// element that message formatting adds.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace pugi {
class xml_document;
}

namespace quillon::platform::standin {

inline constexpr std::string_view kEventNamespace = "http://schemas.microsoft.com/win/2004/08/events/event";

// pugixml parse flags that keep event values byte for byte (whitespace-only values, carriage returns).
unsigned EventParseFlags();

// The System fields of one event, and its EventData as written by `quillon-evt write`.
struct EventFields {
  std::string provider;
  std::string provider_guid;
  std::string event_source_name;
  std::optional<std::uint16_t> qualifiers;
  std::uint32_t event_id = 0;
  std::uint8_t version = 0;
  std::uint8_t level = 0;
  std::uint16_t task = 0;
  std::uint8_t opcode = 0;
  std::uint64_t keywords = 0;
  std::int64_t time_created_ns = 0;  // since 1970-01-01 UTC
  std::uint64_t record_id = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::string channel;
  std::string computer;
  std::string user_sid;
  std::vector<std::pair<std::string, std::string>> data;  // EventData: Name attribute (may be empty), text
};

// An event document: its text in the compact layout the system renders (no declaration, no
// indentation, single-quoted attributes) with its System fields read out. Only the text and the
// fields are kept, so a batch of documents costs about the size of its XML. The log stamps its
// own record number and channel into the text before storing it.
class EventDocument {
 public:
  // Parses one event XML document. Fails with a readable text for malformed XML, a root element
  // other than Event, a missing System element, or a number that does not fit its field.
  static Result<EventDocument> Parse(std::string_view xml);
  // As Parse, for a document on its way into the store, from a text the caller has no more use
  // for: the text is parsed where it lies (and changed) rather than copied first, and the
  // insertion strings are kept only as the store keeps them (EncodedInsertionStrings), so
  // Fields().data stays empty.
  static Result<EventDocument> ParseForStore(std::span<char> xml);
  // Builds the document of an event from its fields.
  static EventDocument Build(const EventFields& fields);

  const EventFields& Fields() const { return fields_; }
  void SetRecordId(std::uint64_t record_id);
  void SetChannel(std::string_view channel);
  bool HasRenderingInfo() const { return has_rendering_info_; }
  // The insertion strings of the event: the texts of EventData's children, or of the children of
  // UserData's first element, in document order.
  std::vector<std::string> InsertionStrings() const;
  // The insertion strings as the store keeps them, each one followed by a NUL: the document's own
  // text for one parsed for the store, else encoded into `storage`.
  std::string_view EncodedInsertionStrings(std::string& storage) const;
  // The document as compact XML with single-quoted attributes.
  const std::string& Xml() const { return xml_; }

 private:
  // Where the text of a System child element lies in `xml_`.
  struct TextSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  EventDocument() = default;
  // `text` is the one `document` was parsed from.
  static Result<EventDocument> FromDocument(const pugi::xml_document& document, std::string text,
                                            bool for_store);
  void SetSystemText(std::string_view local_name, std::optional<TextSpan>& span, std::string_view value);
  // Whether `xml_` is the compact text that writing its parsed document gives (as an exported event
  // usually is already); if so, finds the texts to stamp. `serialized`: the text was just written.
  bool LocateStampsInCompactText(bool serialized);

  std::string xml_;
  EventFields fields_;
  std::optional<TextSpan> record_id_text_;
  std::optional<TextSpan> channel_text_;
  bool has_rendering_info_ = false;
  bool has_event_data_ = false;
  std::optional<std::string> encoded_inserts_;  // set by ParseForStore
};

// Encoding and decoding of insertion strings as the store keeps them (see EncodedInsertionStrings).
void AppendEncodedInsertionString(std::string& encoded, std::string_view insert);
std::vector<std::string> DecodeInsertionStrings(std::string_view encoded);

// Reads exported event XML piece by piece and hands out one Event element at a time: Event
// elements one after another (as `wevtutil qe <log> /f:xml` writes them), or the Event children
// of enclosing elements. An XML declaration, comments and blanks between elements are skipped.
// Only the current element and the unread rest of the last piece read are held.
class EventXmlSplitter {
 public:
  explicit EventXmlSplitter(std::istream& in) : in_(in) {}
  // The text of the next Event element, valid until the next call; nothing at the end of the
  // input. Fails for text outside elements, an element that is neither an Event nor encloses
  // Events, or input that ends inside a construct; the text names the offset in the input.
  Result<std::optional<std::string_view>> Next();

 private:
  bool Fill();  // reads one more piece; false at the end of the input
  Result<std::size_t> MarkupEnd(std::size_t at);
  Result<std::size_t> QuickElementEnd(std::string_view name, std::size_t at);
  Result<std::size_t> CarefulElementEnd(std::string_view name, std::size_t start, std::size_t at);
  Error Malformed(std::string_view what, std::size_t at) const;

  std::istream& in_;
  std::string buffer_;
  std::size_t position_ = 0;       // in buffer_
  std::uint64_t consumed_ = 0;     // input offset of buffer_[0]
  std::vector<std::string> open_;  // enclosing elements open at the cursor
};

// The insertion strings of an event's XML (see EventDocument::InsertionStrings).
Result<std::vector<std::string>> InsertionStringsOf(std::string_view xml);

// What formatting a message takes from a stored event's XML, read without rewriting the document.
struct MessageInputs {
  bool has_rendering_info = false;
  std::vector<std::string> insertion_strings;
};
Result<MessageInputs> MessageInputsOf(std::string_view xml);

// Texts of the RenderingInfo element.
struct RenderingTexts {
  std::optional<std::string> message;  // no Message element when absent
  std::string level;
  std::string task;
  std::string opcode;
  std::string channel;
  std::string provider;
  std::vector<std::string> keywords;
};

// `event_xml` with a RenderingInfo element of `texts`, in the system's layout, as the last child of
// the root element.
Result<std::string> WithRenderingInfo(std::string_view event_xml, const RenderingTexts& texts);

// "2019-05-01T10:20:30.123456700Z" (RFC 3339, nine fraction digits, a zone of Z or +hh:mm/-hh:mm).
Result<std::int64_t> ParseSystemTime(std::string_view text);
std::string FormatSystemTime(std::int64_t ns_since_epoch);

// A message template with %1..%99 replaced by the insertion strings; "%%" gives "%", "%n" a line
// break, "%t" a tab; an index without a value stays as written.
std::string ExpandTemplate(std::string_view message_template, const std::vector<std::string>& inserts);

}  // namespace quillon::platform::standin
