#include "config/regexp.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

namespace quillon::config {
namespace {

std::optional<std::uint32_t> HexQuad(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text.substr(0, 4)) {
    // Each digit moves the earlier ones up four bits, so "00e9" gives 0xE9.
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes "\uXXXX" (and a following low surrogate) at the start of `text`. Returns the code point and
// the number of characters used, or nothing when the text holds no complete escape of a character.
std::optional<std::pair<std::uint32_t, std::size_t>> UnicodeEscape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  auto first = HexQuad(text.substr(2));
  if (!first) return std::nullopt;
  // A low surrogate without a preceding high one is no character. Returning nothing makes
  // DecodeRawPattern keep the escape as written.
  if (*first >= 0xDC00 && *first <= 0xDFFF) return std::nullopt;
  if (*first < 0xD800 || *first > 0xDBFF) return std::pair{*first, std::size_t{6}};
  if (text.size() < 12 || text[6] != '\\' || text[7] != 'u') return std::nullopt;
  auto second = HexQuad(text.substr(8));
  if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
  std::uint32_t cp = 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
  return std::pair{cp, std::size_t{12}};
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
}

}  // namespace

std::string DecodeRawPattern(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  std::string pattern;
  pattern.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '\\') {
      pattern += raw[i++];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '\\') {
      pattern += '\\';
      i += 2;
      continue;
    }
    if (auto escape = UnicodeEscape(raw.substr(i))) {
      AppendUtf8(pattern, escape->first);
      i += escape->second;
      continue;
    }
    // Any other backslash sequence is part of the pattern as written ("\b", "\"", "\n", ...).
    pattern += raw[i++];
    // The following character is copied along with its backslash. The test covers a backslash that
    // ends the text.
    if (i < raw.size()) pattern += raw[i++];
  }
  return pattern;
}

std::string EncodePattern(std::string_view pattern) {
  std::string out = "\"";
  out.reserve(pattern.size() + 2);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      // A plain \" would read back as the two characters backslash and quote.
      AppendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < pattern.size() && static_cast<unsigned char>(pattern[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(pattern[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(pattern[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in some readers of JSON.
      AppendUnicodeEscape(out, static_cast<unsigned char>(pattern[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Together with the loop's own increment this passes all three bytes of the character.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Regexp::Regexp(std::string pattern, std::shared_ptr<const re2::RE2> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}

Result<Regexp> Regexp::Compile(std::string pattern) {
  RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own log; here the error goes to the caller
  // instead.
  options.set_log_errors(false);
  // Copies of a Regexp share this one compiled object. It is const, and RE2 allows concurrent
  // matching on it.
  auto compiled = std::make_shared<const re2::RE2>(pattern, options);
  if (!compiled->ok()) {
    return Fail("error parsing regexp: " + compiled->error());
  }
  return Regexp(std::move(pattern), std::move(compiled));
}

Result<Regexp> Regexp::FromRawJSON(std::string_view raw) {
  return Compile(DecodeRawPattern(raw));
}

std::string Regexp::ToJSON() const {
  return EncodePattern(pattern_);
}

bool Regexp::Matches(std::string_view text) const {
  // The match may lie anywhere in the text; a pattern that must cover all of it needs its own
  // anchors.
  return RE2::PartialMatch(text, *compiled_);
}

}  // namespace quillon::config
