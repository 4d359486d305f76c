// A small key/value configuration tree with typed unpacking into records.
//
// A tree keeps its keys in the order they were set. A record is unpacked by its member function
// `void Fields(ConfigUnpacker&)`, which names each field's key; keys the tree lacks (or holds as null)
// leave the field's default. When the record also has `Status Validate() const`, it runs after the
// fields. Failures read as the cause, " accessing ", and the key in single quotes, or the word config
// when the cause concerns the whole record:
//   type mismatch (expected boolean, found text) accessing 'include_xml'
//   1 error: event log is missing a 'name' accessing config
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace quillon::eventlog {

class ConfigTree;

class ConfigValue {
 public:
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kText, kDuration, kList, kTree };
  using List = std::vector<ConfigValue>;

  ConfigValue() = default;
  ConfigValue(std::nullptr_t) {}
  ConfigValue(bool value) : value_(value) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) ConfigValue(T value)
      : value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) ConfigValue(T value) : value_(static_cast<std::uint64_t>(value)) {}
  ConfigValue(double value) : value_(value) {}
  ConfigValue(std::string value) : value_(std::move(value)) {}
  ConfigValue(std::string_view value) : value_(std::string(value)) {}
  ConfigValue(const char* value) : value_(std::string(value)) {}
  template <typename Rep, typename Period>
  ConfigValue(std::chrono::duration<Rep, Period> value)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(value)) {}
  ConfigValue(List value) : value_(std::move(value)) {}
  ConfigValue(ConfigTree tree);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  const bool* AsBoolean() const { return std::get_if<bool>(&value_); }
  const std::int64_t* AsInteger() const { return std::get_if<std::int64_t>(&value_); }
  const std::uint64_t* AsUnsigned() const { return std::get_if<std::uint64_t>(&value_); }
  const double* AsFloat() const { return std::get_if<double>(&value_); }
  const std::string* AsText() const { return std::get_if<std::string>(&value_); }
  const std::chrono::nanoseconds* AsDuration() const {
    return std::get_if<std::chrono::nanoseconds>(&value_);
  }
  const List* AsList() const { return std::get_if<List>(&value_); }
  const ConfigTree* AsTree() const;

  // "null", "boolean", "integer", "unsigned integer", "number", "text", "duration", "list" or "object".
  static std::string_view KindName(Kind kind);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::chrono::nanoseconds, List, std::shared_ptr<const ConfigTree>>
      value_;
};

class ConfigUnpacker;

// A record the tree can be unpacked into.
template <typename T>
concept Unpackable = requires(T& record, ConfigUnpacker& unpacker) {
  record.Fields(unpacker);
};

class ConfigTree {
 public:
  using Entry = std::pair<std::string, ConfigValue>;

  ConfigTree() = default;
  // Later entries of the same key replace earlier ones.
  ConfigTree(std::initializer_list<Entry> entries);

  // A tree from key/value pairs, in their order. An empty key or a key given twice is an error.
  static Result<ConfigTree> FromMap(std::vector<Entry> entries);
  // A tree from a JSON object. Integers, fractions, texts, booleans, null, arrays (lists) and objects
  // (trees) map to their kinds; nesting is limited to 64 levels.
  static Result<ConfigTree> FromJSON(std::string_view json);

  // Sets `key`, replacing its value in place when present, else appending it.
  void Set(std::string key, ConfigValue value);
  const ConfigValue* Find(std::string_view key) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  // Unpacks the tree into `record` (see the top of this file).
  template <Unpackable T>
  Status Unpack(T& record) const;

 private:
  std::vector<Entry> entries_;
};

// Hands each field of a record its value from a tree. The first failure is kept and later fields are
// left alone.
class ConfigUnpacker {
 public:
  explicit ConfigUnpacker(const ConfigTree& tree) : tree_(tree) {}

  // Text; a number or boolean is taken in its text form.
  void Field(std::string_view key, std::string& out);
  // A boolean, or one of the texts 1 t T TRUE true True 0 f F FALSE false False.
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, std::optional<bool>& out);
  // An integer (or its decimal text) that fits the field; an unsigned field refuses negative values.
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Field(std::string_view key, T& out);
  // A number of seconds (integer or fraction), or duration text such as "72h" or "1h30m".
  void Field(std::string_view key, std::chrono::nanoseconds& out);
  // A list of texts, or a single value as a one-element list.
  void Field(std::string_view key, std::vector<std::string>& out);
  // A nested tree.
  void Field(std::string_view key, ConfigTree& out);

  const std::optional<Error>& error() const { return error_; }

 private:
  // The value under `key` when it should be unpacked now (present, not null, no earlier failure).
  const ConfigValue* Lookup(std::string_view key) const;
  void Failed(std::string_view key, const std::string& cause);
  Result<std::int64_t> Signed(const ConfigValue& value, int bits) const;
  Result<std::uint64_t> Unsigned(const ConfigValue& value, int bits) const;

  const ConfigTree& tree_;
  std::optional<Error> error_;
};

template <std::integral T>
requires(!std::same_as<T, bool>) void ConfigUnpacker::Field(std::string_view key, T& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  if constexpr (std::is_signed_v<T>) {
    auto number = Signed(*value, std::numeric_limits<T>::digits + 1);
    if (!number) return Failed(key, number.error().Text());
    out = static_cast<T>(*number);
  } else {
    auto number = Unsigned(*value, std::numeric_limits<T>::digits);
    if (!number) return Failed(key, number.error().Text());
    out = static_cast<T>(*number);
  }
}

template <Unpackable T>
Status ConfigTree::Unpack(T& record) const {
  ConfigUnpacker unpacker(*this);
  record.Fields(unpacker);
  if (unpacker.error()) return Fail(*unpacker.error());
  if constexpr (requires(const T& r) {
                  { r.Validate() } -> std::same_as<Status>;
                }) {
    if (auto valid = record.Validate(); !valid) return Fail(valid.error().Text() + " accessing config");
  }
  return Ok();
}

}  // namespace quillon::eventlog
