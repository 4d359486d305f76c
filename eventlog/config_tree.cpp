/*
 * Builds configuration trees from entry lists or JSON text and reads typed settings out of them.
 * JSON is parsed first, then rebuilt recursively as values and trees. The field readers share one
 * path: find the value, convert it to the target's type, and assign the target only on success.
 * The first failure is stored in error_, after which lookups yield nothing, so later reads leave
 * their targets as they were.
 */
#include "eventlog/config_tree.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/duration.h"

namespace quillon::eventlog {

// The tree moves into shared const storage, so copies of the value share one tree and none can
// alter it for the others.
ConfigValue::ConfigValue(ConfigTree tree) : value_(std::make_shared<const ConfigTree>(std::move(tree))) {}

// The pointer is borrowed: it lasts only while some value still holds the tree.
const ConfigTree* ConfigValue::AsTree() const {
  auto* tree = std::get_if<std::shared_ptr<const ConfigTree>>(&value_);
  return tree != nullptr ? tree->get() : nullptr;
}

std::string_view ConfigValue::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kInteger:
      return "integer";
    case Kind::kUnsigned:
      return "unsigned integer";
    case Kind::kFloat:
      return "number";
    case Kind::kText:
      return "text";
    case Kind::kDuration:
      return "duration";
    case Kind::kList:
      return "list";
    case Kind::kTree:
      return "object";
  }
  return "unknown";
}

// Goes through Set, so a repeated key keeps its first position and takes the last value: a=1, b=2,
// a=3 gives a=3, b=2.
ConfigTree::ConfigTree(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) Set(entry.first, entry.second);
}

// Stricter than the initializer list: an empty or repeated key fails the whole build instead of
// replacing an entry.
Result<ConfigTree> ConfigTree::FromMap(std::vector<Entry> entries) {
  ConfigTree tree;
  for (Entry& entry : entries) {
    if (entry.first.empty()) return Fail("empty configuration key");
    if (tree.Find(entry.first) != nullptr)
      return Fail(fmt::format("duplicate configuration key '{}'", entry.first));
    tree.entries_.push_back(std::move(entry));
  }
  return tree;
}

namespace {

// Levels are counted from 1 at the root and include scalars, so {"a":{"b":1}} reaches level 3.
constexpr int kMaxJSONDepth = 64;

// Copies one parsed node and, through recursion, its children. The first child that fails abandons
// the containers built so far and passes its error up.
Result<ConfigValue> FromJSONValue(const nlohmann::ordered_json& json, int depth) {
  if (depth > kMaxJSONDepth)
    return Fail(fmt::format("configuration nested deeper than {} levels", kMaxJSONDepth));
  switch (json.type()) {
    // Null is stored rather than dropped: Find still sees the key, while Lookup treats it as
    // absent.
    case nlohmann::ordered_json::value_t::null:
      return ConfigValue();
    case nlohmann::ordered_json::value_t::boolean:
      return ConfigValue(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return ConfigValue(json.get<std::int64_t>());
    // The parser reports non-negative integers as unsigned and negative ones as signed, so 5
    // arrives here and -5 in the case above. The integer readers below therefore accept both
    // kinds.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return ConfigValue(json.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return ConfigValue(json.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return ConfigValue(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      ConfigValue::List list;
      list.reserve(json.size());
      for (const auto& element : json) {
        auto value = FromJSONValue(element, depth + 1);
        if (!value) return value;
        list.push_back(*std::move(value));
      }
      return ConfigValue(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
      ConfigTree tree;
      // ordered_json iterates members in document order, and Set appends new keys, so the tree
      // keeps that order.
      for (const auto& [key, element] : json.items()) {
        auto value = FromJSONValue(element, depth + 1);
        if (!value) return value;
        tree.Set(key, *std::move(value));
      }
      return ConfigValue(std::move(tree));
    }
    default:
      return Fail("unsupported JSON value in configuration");
  }
}

}  // namespace

Result<ConfigTree> ConfigTree::FromJSON(std::string_view json) {
  // Deeply nested input is refused by the parser itself, before anything recursive sees it.
  auto limit_depth = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    // Throwing stops the parse at once. Returning false would merely discard the element and let
    // parsing go on. The exception is not one of the library's own, hence the separate catch
    // below.
    if (depth > kMaxJSONDepth) throw std::length_error("configuration nested too deeply");
    return true;
  };
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), limit_depth);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Fail(fmt::format("invalid configuration JSON: {}", e.what()));
  } catch (const std::length_error&) {
    return Fail(fmt::format("configuration nested deeper than {} levels", kMaxJSONDepth));
  }
  // Guarantees that the converted value holds a tree, which the dereference of AsTree at the end
  // relies on.
  if (!parsed.is_object()) return Fail("configuration JSON is not an object");
  auto value = FromJSONValue(parsed, 1);
  if (!value) return Fail(value.error());
  // Copies the top-level entries because the shared tree is const; nested trees stay shared.
  return *value->AsTree();
}

// Replaces in place, so an existing key keeps its position. The linear scan keeps keys unique.
void ConfigTree::Set(std::string key, ConfigValue value) {
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The result points into entries_; do not hold it across a Set, which may overwrite the value or
// grow the storage.
const ConfigValue* ConfigTree::Find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

namespace {

std::string Mismatch(std::string_view expected, const ConfigValue& found) {
  return fmt::format("type mismatch (expected {}, found {})", expected, ConfigValue::KindName(found.kind()));
}

// The text form of a scalar value; nullopt for lists and trees.
std::optional<std::string> ScalarText(const ConfigValue& value) {
  if (auto* text = value.AsText()) return *text;
  if (auto* integer = value.AsInteger()) return std::to_string(*integer);
  if (auto* number = value.AsUnsigned()) return std::to_string(*number);
  // fmt writes the shortest digits that read back as the same double, so 0.1 gives "0.1", where
  // std::to_string would give "0.100000".
  if (auto* fraction = value.AsFloat()) return fmt::format("{}", *fraction);
  if (auto* boolean = value.AsBoolean()) return *boolean ? "true" : "false";
  // Null and duration values end here too, so a list element that is null fails as a type
  // mismatch.
  return std::nullopt;
}

// Text must match one of the listed spellings exactly: "tRUE" and "yes" fail. The text "1" is
// true, but the number 1 is a type mismatch.
Result<bool> ToBoolean(const ConfigValue& value) {
  if (auto* boolean = value.AsBoolean()) return *boolean;
  if (auto* text = value.AsText()) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*text == no) return false;
    }
    return Fail(fmt::format("invalid boolean '{}'", *text));
  }
  return Fail(Mismatch("boolean", value));
}

// Bare numbers count as seconds, and text goes to ParseDuration.
Result<std::chrono::nanoseconds> ToDuration(const ConfigValue& value) {
  using std::chrono::nanoseconds;
  // Comes to 9223372036. Checking against it before multiplying keeps the product within 64 bits,
  // as signed overflow would be undefined.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (auto* duration = value.AsDuration()) return *duration;
  if (auto* integer = value.AsInteger()) {
    if (*integer > kMaxSeconds || *integer < -kMaxSeconds) {
      return Fail(fmt::format("duration of {} seconds out of range", *integer));
    }
    return nanoseconds(*integer * 1'000'000'000);
  }
  if (auto* number = value.AsUnsigned()) {
    if (*number > static_cast<std::uint64_t>(kMaxSeconds)) {
      return Fail(fmt::format("duration of {} seconds out of range", *number));
    }
    return nanoseconds(static_cast<std::int64_t>(*number) * 1'000'000'000);
  }
  if (auto* seconds = value.AsFloat()) {
    double ns = *seconds * 1e9;
    // Converting NaN, infinity or an out-of-range double to an integer is undefined, so the limit
    // sits a little below the 64-bit maximum of about 9.223e18. In range, 1.5 becomes 1500000000
    // ns, and fractions of a nanosecond are cut off.
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) {
      return Fail(fmt::format("duration of {} seconds out of range", *seconds));
    }
    return nanoseconds(static_cast<std::int64_t>(ns));
  }
  if (auto* text = value.AsText()) return ParseDuration(*text);
  return Fail(Mismatch("duration", value));
}

}  // namespace

// Gives null after an earlier failure, for a missing key and for an explicit null; in each case
// the caller keeps the target's present value.
const ConfigValue* ConfigUnpacker::Lookup(std::string_view key) const {
  if (error_) return nullptr;
  const ConfigValue* value = tree_.Find(key);
  if (value == nullptr || value->IsNull()) return nullptr;
  return value;
}

// Yields texts such as "type mismatch (expected boolean, found list) accessing 'x'". The readers
// call it only after Lookup returned a value, so it does not overwrite an earlier error.
void ConfigUnpacker::Failed(std::string_view key, const std::string& cause) {
  error_ = Error(fmt::format("{} accessing '{}'", cause, key));
}

Result<std::int64_t> ConfigUnpacker::Signed(const ConfigValue& value, int bits) const {
  // With 16 bits the range is -32768 to 32767. Width 64 is handled apart because the shift would
  // overflow; `bits` must be at least 1.
  const std::int64_t max =
      bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = -max - 1;
  std::int64_t number = 0;
  if (auto* integer = value.AsInteger()) {
    number = *integer;
  } else if (auto* big = value.AsUnsigned()) {
    // Compared as unsigned before the cast, since a value above the signed maximum could turn
    // negative and slip past the minimum check.
    if (*big > static_cast<std::uint64_t>(max)) return Fail(fmt::format("value {} out of range", *big));
    number = static_cast<std::int64_t>(*big);
  } else if (auto* text = value.AsText()) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec == std::errc::result_out_of_range) return Fail(fmt::format("value {} out of range", *text));
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x". Leading spaces and a plus sign fail as well.
    if (ec != std::errc() || end != text->data() + text->size()) {
      return Fail(fmt::format("invalid integer '{}'", *text));
    }
  } else {
    return Fail(Mismatch("integer", value));
  }
  // The parse and the signed case are bounded only by 64 bits; narrower widths are enforced here,
  // so 40000 fails for 16 bits.
  if (number < min || number > max) return Fail(fmt::format("value {} out of range", number));
  return number;
}

Result<std::uint64_t> ConfigUnpacker::Unsigned(const ConfigValue& value, int bits) const {
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t number = 0;
  if (auto* big = value.AsUnsigned()) {
    number = *big;
  } else if (auto* integer = value.AsInteger()) {
    // Without this check the cast would wrap -1 to the largest 64-bit value.
    if (*integer < 0) return Fail(fmt::format("negative value {} for an unsigned field", *integer));
    number = static_cast<std::uint64_t>(*integer);
  } else if (auto* text = value.AsText()) {
    // from_chars takes no minus sign for unsigned types and would report an invalid integer; this
    // gives the clearer message. It refuses "-0" too.
    if (text->starts_with('-')) return Fail(fmt::format("negative value {} for an unsigned field", *text));
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec == std::errc::result_out_of_range) return Fail(fmt::format("value {} out of range", *text));
    if (ec != std::errc() || end != text->data() + text->size()) {
      return Fail(fmt::format("invalid integer '{}'", *text));
    }
  } else {
    return Fail(Mismatch("unsigned integer", value));
  }
  if (number > max) return Fail(fmt::format("value {} out of range", number));
  return number;
}

// Scalars are accepted as text, so a port written as 8080 reads as "8080".
void ConfigUnpacker::Field(std::string_view key, std::string& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  auto text = ScalarText(*value);
  if (!text) return Failed(key, Mismatch("text", *value));
  out = *std::move(text);
}

void ConfigUnpacker::Field(std::string_view key, bool& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  auto boolean = ToBoolean(*value);
  if (!boolean) return Failed(key, boolean.error().Text());
  out = *boolean;
}

void ConfigUnpacker::Field(std::string_view key, std::optional<bool>& out) {
  bool boolean = out.value_or(false);
  // Presence is taken before the read, because a failed read sets error_ and makes Lookup return
  // null. A missing key leaves `out` as it was, so unset stays distinct from false.
  const bool present = Lookup(key) != nullptr;
  Field(key, boolean);
  if (present && !error_) out = boolean;
}

void ConfigUnpacker::Field(std::string_view key, std::chrono::nanoseconds& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  auto duration = ToDuration(*value);
  if (!duration) return Failed(key, duration.error().Text());
  out = *duration;
}

void ConfigUnpacker::Field(std::string_view key, std::vector<std::string>& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  const ConfigValue::List* list = value->AsList();
  // A lone scalar counts as a list of one: "a" gives {"a"}.
  if (list == nullptr) {
    auto text = ScalarText(*value);
    if (!text) return Failed(key, Mismatch("text", *value));
    out = {*std::move(text)};
    return;
  }
  // Collected aside so that a bad element leaves `out` untouched. Success replaces the old
  // contents, and an empty list clears them.
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto text = ScalarText((*list)[i]);
    // Names the element by its zero-based index, so the second entry of `tags` is reported as
    // 'tags.1'.
    if (!text) return Failed(fmt::format("{}.{}", key, i), Mismatch("text", (*list)[i]));
    texts.push_back(*std::move(text));
  }
  out = std::move(texts);
}

void ConfigUnpacker::Field(std::string_view key, ConfigTree& out) {
  const ConfigValue* value = Lookup(key);
  if (value == nullptr) return;
  const ConfigTree* tree = value->AsTree();
  if (tree == nullptr) return Failed(key, Mismatch("object", *value));
  // Assigns a copy, so the caller may change its top-level entries without affecting the source
  // tree.
  out = *tree;
}

}  // namespace quillon::eventlog
