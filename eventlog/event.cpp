/*
 * Turns events, records and reader positions into log text, names account kinds and event levels,
 * and stores an event's pairs. PairList appends each key and value to one shared string and keeps
 * offsets into it, from which its views are cut on demand. The FormatFields overloads build their
 * text through private Append functions that write into one string. The record form calls both the
 * event and the state writer, so a change in either shows there too.
 */
#include "eventlog/event.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <ostream>

namespace quillon::eventlog {

std::string_view SIDTypeName(SIDType type) {
  // Kinds count from 1 and the array from 0: kind 5 reads entry 4, "Well Known Group", while 0 and
  // 11 give an empty view.
  static constexpr std::string_view kNames[] = {
      "User",    "Group",   "Domain",   "Alias", "Well Known Group", "Deleted Account",
      "Invalid", "Unknown", "Computer", "Label"};
  if (type < 1 || type > std::size(kNames)) return {};
  return kNames[type - 1];
}

std::string ToString(const SID& sid) {
  return fmt::format("SID Identifier[{}] Name[{}] Domain[{}] Type[{}]", sid.Identifier, sid.Name, sid.Domain,
                     SIDTypeName(sid.Type));
}

std::string_view EventLevelName(std::uint32_t level) {
  // Levels index the array directly, so 0 and 4 both read "Information".
  static constexpr std::string_view kNames[] = {"Information", "Critical",    "Error",
                                                "Warning",     "Information", "Verbose"};
  if (level >= std::size(kNames)) return {};
  return kNames[level];
}

PairList::PairList(std::initializer_list<KeyValue> pairs) {
  std::size_t text_bytes = 0;
  // The sizes are summed first so that each of the two buffers grows once, before the first Add.
  for (const KeyValue& pair : pairs) text_bytes += pair.Key.size() + pair.Value.size();
  Reserve(pairs.size(), text_bytes);
  for (const KeyValue& pair : pairs) Add(pair.Key, pair.Value);
}

void PairList::Reserve(std::size_t pairs, std::size_t text_bytes) {
  bounds_.reserve(bounds_.size() + pairs);
  text_.reserve(text_.size() + text_bytes);
}

void PairList::Add(std::string_view key, std::string_view value) {
  Bounds bounds;
  // On an empty list, Add("id", "42") stores the bounds 0, 2 and 4. Offsets stay right when text_
  // moves as it grows; pointers would not. Neither argument may view this list's own text, since
  // appending the key can move it before the value is copied.
  bounds.key_begin = text_.size();
  text_.append(key);
  bounds.value_begin = text_.size();
  text_.append(value);
  bounds.value_end = text_.size();
  bounds_.push_back(bounds);
}

void PairList::Clear() {
  // Text and bounds must be emptied together, because the bounds index into the text. Views taken
  // earlier end here.
  text_.clear();
  bounds_.clear();
}

bool PairList::operator==(const PairList& other) const {
  // Pairs are compared one by one, since equal text is not enough: "ab" with "c" and "a" with "bc"
  // share the text "abc". Lists of different length are unequal.
  return std::equal(begin(), end(), other.begin(), other.end());
}

bool PairList::operator==(const std::vector<KeyValue>& pairs) const {
  return std::equal(begin(), end(), pairs.begin(), pairs.end());
}

std::ostream& operator<<(std::ostream& out, const KeyValueView& pair) {
  return out << "{Key:" << pair.Key << " Value:" << pair.Value << "}";
}

std::ostream& operator<<(std::ostream& out, const KeyValue& pair) {
  return out << KeyValueView{pair.Key, pair.Value};
}

namespace {

using Out = std::back_insert_iterator<std::string>;

void AppendPairs(Out out, const PairList& pairs) {
  // The iterator refers to the string and holds no position, so copies of it all append at the end
  // and the returned one can be dropped. Two pairs give "[{Key:a Value:1} {Key:b Value:2}]", none
  // "[]".
  fmt::format_to(out, "[");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fmt::format_to(out, "{}{{Key:{} Value:{}}}", i == 0 ? "" : " ", pairs[i].Key, pairs[i].Value);
  }
  fmt::format_to(out, "]");
}

void AppendEvent(Out out, const Event& e) {
  fmt::format_to(out, "{{Provider:{{Name:{} GUID:{} EventSourceName:{}}}", e.Provider.Name, e.Provider.GUID,
                 e.Provider.EventSourceName);
  fmt::format_to(out, " EventIdentifier:{{Qualifiers:{} ID:{}}}", e.EventIdentifier.Qualifiers,
                 e.EventIdentifier.ID);
  fmt::format_to(out, " Version:{} LevelRaw:{} TaskRaw:{} OpcodeRaw:{}", e.Version, e.LevelRaw, e.TaskRaw,
                 e.OpcodeRaw);
  fmt::format_to(out, " TimeCreated:{{SystemTime:{}}} RecordID:{}",
                 FormatRFC3339Nano(e.TimeCreated.SystemTime), e.RecordID);
  fmt::format_to(out, " Correlation:{{ActivityID:{} RelatedActivityID:{}}}", e.Correlation.ActivityID,
                 e.Correlation.RelatedActivityID);
  const Execution& x = e.Execution;
  fmt::format_to(
      out,
      " Execution:{{ProcessID:{} ThreadID:{} ProcessorID:{} SessionID:{} KernelTime:{} UserTime:{} "
      "ProcessorTime:{}}}",
      x.ProcessID, x.ThreadID, x.ProcessorID, x.SessionID, x.KernelTime, x.UserTime, x.ProcessorTime);
  fmt::format_to(out, " Channel:{} Computer:{} User:{}", e.Channel, e.Computer, ToString(e.User));
  fmt::format_to(out, " EventData:{{Pairs:");
  AppendPairs(out, e.EventData.Pairs);
  fmt::format_to(out, "}} UserData:{{Name:{{Space:{} Local:{}}} Pairs:", e.UserData.Name.Space,
                 e.UserData.Name.Local);
  AppendPairs(out, e.UserData.Pairs);
  fmt::format_to(out, "}} Message:{} Level:{} Task:{} Opcode:{} Keywords:[{}]", e.Message, e.Level, e.Task,
                 e.Opcode, fmt::join(e.Keywords, " "));
  // The doubled brace at the end closes the one opened before Provider.
  fmt::format_to(out, " RenderErrorCode:{} RenderErrorDataItemName:{} RenderErr:{}}}", e.RenderErrorCode,
                 e.RenderErrorDataItemName, e.RenderErr);
}

void AppendState(Out out, const EventLogState& s) {
  fmt::format_to(out, "{{Name:{} RecordNumber:{} Timestamp:{} Bookmark:{}}}", s.Name, s.RecordNumber,
                 FormatRFC3339Nano(s.Timestamp), s.Bookmark);
}

}  // namespace

std::string FormatFields(const Event& event) {
  std::string text;
  AppendEvent(std::back_inserter(text), event);
  return text;
}

std::string FormatFields(const Record& record) {
  std::string text = "{Event:";
  Out out = std::back_inserter(text);
  // The record binds as its Event base, so only the event's own fields are written here.
  AppendEvent(out, record);
  fmt::format_to(out, " API:{} XML:{} Offset:", record.API, record.XML);
  AppendState(out, record.Offset);
  text += '}';
  return text;
}

std::string FormatFields(const EventLogState& state) {
  std::string text;
  AppendState(std::back_inserter(text), state);
  return text;
}

}  // namespace quillon::eventlog
