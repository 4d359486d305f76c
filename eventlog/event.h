// The decoded form of one Windows event, the record a reader returns for it, and the reader position.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/time_format.h"

namespace quillon::eventlog {

struct Provider {
  std::string Name;
  std::string GUID;
  std::string EventSourceName;

  bool operator==(const Provider&) const = default;
};

struct EventIdentifier {
  std::uint16_t Qualifiers = 0;
  std::uint32_t ID = 0;

  bool operator==(const EventIdentifier&) const = default;
};

struct TimeCreated {
  quillon::SystemTime SystemTime = kZeroTime;

  bool operator==(const TimeCreated&) const = default;
};

struct Correlation {
  std::string ActivityID;
  std::string RelatedActivityID;

  bool operator==(const Correlation&) const = default;
};

struct Execution {
  std::uint32_t ProcessID = 0;
  std::uint32_t ThreadID = 0;
  std::uint32_t ProcessorID = 0;
  std::uint32_t SessionID = 0;
  std::uint32_t KernelTime = 0;
  std::uint32_t UserTime = 0;
  std::uint32_t ProcessorTime = 0;

  bool operator==(const Execution&) const = default;
};

// The kind of account a SID names (the Windows account-kind numbers, 1 "User" to 10 "Label").
using SIDType = std::uint32_t;

// The name of an account kind; empty for a number outside 1 to 10.
std::string_view SIDTypeName(SIDType type);

struct SID {
  std::string Identifier;  // the SID in its text form, from the event
  std::string Name;        // the account, domain and kind are filled by PopulateAccount
  std::string Domain;
  SIDType Type = 0;

  bool operator==(const SID&) const = default;
};

// "SID Identifier[%s] Name[%s] Domain[%s] Type[%s]" with the account kind's name.
std::string ToString(const SID& sid);

struct KeyValue {
  std::string Key;
  std::string Value;

  bool operator==(const KeyValue&) const = default;
};

// A pair as a PairList holds it: the texts stay valid while the list is unchanged.
struct KeyValueView {
  std::string_view Key;
  std::string_view Value;

  bool operator==(const KeyValueView&) const = default;
  bool operator==(const KeyValue& pair) const { return Key == pair.Key && Value == pair.Value; }
};

// For test failure messages: "{Key:... Value:...}".
std::ostream& operator<<(std::ostream& out, const KeyValueView& pair);
std::ostream& operator<<(std::ostream& out, const KeyValue& pair);

// The key/value pairs of an event, in order. An event carries dozens of them, mostly short and read
// once, so their texts share one block: a list costs two allocations whatever its length, where a
// string per key and value would cost up to one each.
class PairList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = KeyValueView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = KeyValueView;

    const_iterator() = default;
    KeyValueView operator*() const { return (*list_)[index_]; }
    KeyValueView operator[](difference_type n) const { return (*list_)[index_ + n]; }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return {list_, index_++}; }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return {list_, index_--}; }
    const_iterator& operator+=(difference_type n) { return index_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    auto operator<=>(const const_iterator& other) const { return index_ <=> other.index_; }

   private:
    friend class PairList;
    const_iterator(const PairList* list, std::size_t index) : list_(list), index_(index) {}
    const PairList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = KeyValueView;
  using size_type = std::size_t;

  PairList() = default;
  PairList(std::initializer_list<KeyValue> pairs);

  // Makes room for `pairs` more pairs whose keys and values take `text_bytes` bytes together.
  void Reserve(std::size_t pairs, std::size_t text_bytes);
  void Add(std::string_view key, std::string_view value);
  // Adds `count` pairs, the i-th being pair_at(i) (a KeyValueView), with one allocation at most.
  template <typename PairAt>
  void Append(std::size_t count, PairAt&& pair_at);
  void Clear();

  std::size_t size() const { return bounds_.size(); }
  bool empty() const { return bounds_.empty(); }
  KeyValueView operator[](std::size_t index) const {
    const Bounds& b = bounds_[index];
    return {std::string_view(text_).substr(b.key_begin, b.value_begin - b.key_begin),
            std::string_view(text_).substr(b.value_begin, b.value_end - b.value_begin)};
  }
  KeyValueView front() const { return (*this)[0]; }
  KeyValueView back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const PairList& other) const;
  bool operator==(const std::vector<KeyValue>& pairs) const;

 private:
  // Where a pair's key and value lie in text_; the value follows the key.
  struct Bounds {
    std::size_t key_begin;
    std::size_t value_begin;
    std::size_t value_end;
  };
  std::string text_;
  std::vector<Bounds> bounds_;
};

template <typename PairAt>
void PairList::Append(std::size_t count, PairAt&& pair_at) {
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const KeyValueView pair = pair_at(i);
    text_bytes += pair.Key.size() + pair.Value.size();
  }
  const std::size_t first_bound = bounds_.size();
  bounds_.resize(first_bound + count);
  std::size_t at = text_.size();
  text_.resize_and_overwrite(at + text_bytes, [&](char* text, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      const KeyValueView pair = pair_at(i);
      Bounds& bounds = bounds_[first_bound + i];
      bounds.key_begin = at;
      std::memcpy(text + at, pair.Key.data(), pair.Key.size());
      at += pair.Key.size();
      bounds.value_begin = at;
      std::memcpy(text + at, pair.Value.data(), pair.Value.size());
      at += pair.Value.size();
      bounds.value_end = at;
    }
    return size;
  });
}

struct EventData {
  PairList Pairs;

  bool operator==(const EventData&) const = default;
};

// A namespace-qualified XML element name.
struct QualifiedName {
  std::string Space;  // the namespace URI
  std::string Local;

  bool operator==(const QualifiedName&) const = default;
};

struct UserData {
  QualifiedName Name;
  PairList Pairs;

  bool operator==(const UserData&) const = default;
};

struct Event {
  eventlog::Provider Provider;
  eventlog::EventIdentifier EventIdentifier;
  std::uint8_t Version = 0;
  std::uint8_t LevelRaw = 0;
  std::uint16_t TaskRaw = 0;
  std::uint8_t OpcodeRaw = 0;
  eventlog::TimeCreated TimeCreated;
  std::uint64_t RecordID = 0;
  eventlog::Correlation Correlation;
  eventlog::Execution Execution;
  std::string Channel;
  std::string Computer;
  SID User;

  eventlog::EventData EventData;
  eventlog::UserData UserData;

  // Texts that exist only when the event was rendered with its publisher's message resources.
  std::string Message;
  std::string Level;
  std::string Task;
  std::string Opcode;
  std::vector<std::string> Keywords;

  std::uint32_t RenderErrorCode = 0;
  std::string RenderErrorDataItemName;
  std::string RenderErr;  // set by the reader, never from the XML

  bool operator==(const Event&) const = default;
};

// The name of a standard event level ("Information", "Critical", ...); empty for a number above 5.
std::string_view EventLevelName(std::uint32_t level);

// The position of a reader in one channel.
struct EventLogState {
  std::string Name;  // the channel
  std::uint64_t RecordNumber = 0;
  SystemTime Timestamp = kZeroTime;  // when the event was created
  std::string Bookmark;              // the bookmark XML of the event; empty when none

  bool operator==(const EventLogState&) const = default;
};

// What a reader returns for one event.
struct Record : Event {
  std::string API;  // "wineventlog" or "eventlogging"
  std::string XML;  // the rendered XML, kept only when the reader is asked to
  EventLogState Offset;

  bool operator==(const Record&) const = default;
};

// Every field with its name, nested records in braces and lists in brackets, for log lines:
// "{Event:{Provider:{Name:... GUID:... EventSourceName:...} EventIdentifier:{...} ...} API:... XML:...
// Offset:{...}}". A SID appears in its own text form.
std::string FormatFields(const Event& event);
std::string FormatFields(const Record& record);
std::string FormatFields(const EventLogState& state);

// One message file of an event source, loaded by the message-files cache.
struct FileHandle {
  std::string File;           // the file the handle belongs to, where known
  std::uintptr_t Handle = 0;  // opaque system handle
  std::optional<Error> Err;   // the failure to load this one file
};

// The message files of one event source.
struct MessageFiles {
  std::string SourceName;
  std::optional<Error> Err;  // set when loading failed; Handles is then empty
  std::vector<FileHandle> Handles;
};

}  // namespace quillon::eventlog
