/*
 * Walks a JSON text once and records the source text of its scalars under their paths. Scanner
 * cuts the text into tokens, while Scan keeps a stack of open containers and a path of the same
 * depth, so nesting uses no recursion. The loop alternates between two states: expecting a value,
 * and standing behind a finished one. For {"a":[1,{"b":2}]} it stores "1" under a, 0 and "2" under
 * a, 1, b.
 */
#include "config/raw_json.h"

#include <nlohmann/json.hpp>

namespace quillon::config {
namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipWhiteSpace() {
    while (pos_ < text_.size() && IsWhiteSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void Advance() { ++pos_; }
  void SkipByteOrderMark() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // A string token with its quotes; empty when there is none at the current place.
  std::string_view String() {
    if (Peek() != '"') return {};
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return text_.substr(start, pos_ - start);
      }
    }
    return {};
  }

  // A number or literal token.
  std::string_view Scalar() {
    const std::size_t start = pos_;
    // Stops at a delimiter without checking the token's form. Directly before a comma or closing
    // bracket the result is empty, which Scan reports as malformed.
    while (pos_ < text_.size() && !IsWhiteSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
           text_[pos_] != '}') {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Frame {
  bool object = false;
  std::size_t index = 0;  // arrays: the element being read
};

Error Malformed() {
  return Error("malformed JSON document");
}

Result<std::string> DecodeKey(std::string_view raw) {
  try {
    return nlohmann::json::parse(raw).get<std::string>();
  } catch (const std::exception&) {
    return Fail(Malformed());
  }
}

}  // namespace

Result<RawJSONValues> RawJSONValues::Scan(std::string_view document) {
  RawJSONValues result;
  Scanner scanner(document);
  scanner.SkipByteOrderMark();
  std::vector<Frame> frames;
  JsonPath path;  // one entry per frame: the key or index of the value being read in it

  // Reads "key": inside an object and leaves the scanner at the value.
  auto read_key = [&]() -> Status {
    scanner.SkipWhiteSpace();
    std::string_view raw_key = scanner.String();
    if (raw_key.empty()) return Fail(Malformed());
    auto key = DecodeKey(raw_key);
    if (!key) return Fail(key.error());
    path.back() = std::move(*key);
    scanner.SkipWhiteSpace();
    if (scanner.Peek() != ':') return Fail(Malformed());
    scanner.Advance();
    return Ok();
  };

  bool expect_value = true;
  while (true) {
    scanner.SkipWhiteSpace();
    if (expect_value) {
      const char c = scanner.Peek();
      if (c == '{' || c == '[') {
        scanner.Advance();
        frames.push_back(Frame{c == '{', 0});
        // An object's entry is a placeholder until read_key puts the first key there; an array
        // starts at element 0.
        path.emplace_back(c == '{' ? "" : "0");
        scanner.SkipWhiteSpace();
        if (scanner.Peek() == (c == '{' ? '}' : ']')) {
          scanner.Advance();
          frames.pop_back();
          path.pop_back();
          // An empty container counts as a finished value and stores nothing. In a container with
          // content the flag stays true, so the next round reads its first member.
          expect_value = false;
        } else if (c == '{') {
          if (auto status = read_key(); !status) return Fail(status.error());
        }
        continue;
      }
      std::string_view raw = c == '"' ? scanner.String() : scanner.Scalar();
      if (raw.empty()) return Fail(Malformed());
      // Assignment rather than insertion lets a later duplicate key overwrite the earlier text.
      result.values_[path] = std::string(raw);
      expect_value = false;
      continue;
    }
    // After a value: a separator, the end of the enclosing container or the end of the document.
    if (frames.empty()) break;
    const char c = scanner.Peek();
    Frame& frame = frames.back();
    if (c == ',') {
      scanner.Advance();
      if (frame.object) {
        if (auto status = read_key(); !status) return Fail(status.error());
      } else {
        // The index is raised first: the first comma turns "0" into "1".
        path.back() = std::to_string(++frame.index);
      }
      expect_value = true;
    } else if (c == (frame.object ? '}' : ']')) {
      scanner.Advance();
      frames.pop_back();
      path.pop_back();
    } else {
      return Fail(Malformed());
    }
  }
  return result;
}

const std::string* RawJSONValues::Find(const JsonPath& path) const {
  auto it = values_.find(path);
  // The pointer leads into the map and is valid only as long as this object keeps the entry.
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace quillon::config
