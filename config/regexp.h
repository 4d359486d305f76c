// A filter pattern: its text and the compiled expression (RE2 syntax).
//
// The configuration file stores a pattern as a JSON string whose raw text is taken almost verbatim:
// a doubled backslash stands for one backslash and every other backslash sequence is left as it is,
// so "\\d+" and "\d+" both mean a digit run and "\b" is a word boundary, not a backspace. A "\uXXXX"
// escape (never a valid pattern otherwise) stands for its character, which is how <, >, &, double
// quotes and control characters are written back, so every pattern survives a rewrite unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace re2 {
class RE2;
}

namespace quillon::config {

class Regexp {
 public:
  // Compiles `pattern`; fails with the compiler's error text.
  static Result<Regexp> Compile(std::string pattern);

  // Reads a pattern from the raw JSON text of a value (a string with its quotes, or a number or
  // boolean as written): leading and trailing double quotes removed, then the escapes above decoded.
  static Result<Regexp> FromRawJSON(std::string_view raw);
  // The JSON string that FromRawJSON reads back as this pattern (quotes included).
  std::string ToJSON() const;

  const std::string& Pattern() const { return pattern_; }
  // The compiled expression; never null.
  const re2::RE2& Compiled() const { return *compiled_; }

  // True when `text` contains a match.
  bool Matches(std::string_view text) const;

  // Patterns are equal when their texts are.
  bool operator==(const Regexp& other) const { return pattern_ == other.pattern_; }

 private:
  Regexp(std::string pattern, std::shared_ptr<const re2::RE2> compiled);

  std::string pattern_;
  std::shared_ptr<const re2::RE2> compiled_;
};

// The pattern text that a raw JSON value stands for (see above), without compiling it.
std::string DecodeRawPattern(std::string_view raw);
// The raw JSON string (quotes included) that DecodeRawPattern turns back into `pattern`.
std::string EncodePattern(std::string_view pattern);

}  // namespace quillon::config
