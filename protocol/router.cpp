/*
 * Matches decoded request paths against registered patterns of literal and variable segments. Add
 * splits a pattern once and keeps the segments; Find splits the incoming path in the same way and
 * compares position by position, so the two splits must stay in step. Patterns are tried in the
 * order they were added and the first full match wins, so a literal path that overlaps a variable
 * one must be added earlier to be chosen.
 */
#include <string>

#include "protocol/http.h"

namespace quillon::protocol {

std::size_t PathRouter::Add(std::string_view path) {
  Pattern pattern;
  pattern.valid = !path.empty() && path.front() == '/';
  // Split after the leading "/"; "/" alone is one empty segment, so "/a/" differs from "/a".
  std::string_view rest = pattern.valid ? path.substr(1) : std::string_view();
  while (pattern.valid) {
    std::size_t slash = rest.find('/');
    std::string_view text = rest.substr(0, slash);
    Segment segment;
    bool opens = text.find('{') != std::string_view::npos;
    bool closes = text.find('}') != std::string_view::npos;
    // "{id}" passes, while "{}" is too short, "a{b}" does not start with a brace and "{a}{b}" has
    // braces inside.
    if (opens || closes) {
      // Only a whole segment "{name}" is a variable.
      if (text.size() < 3 || text.front() != '{' || text.back() != '}' ||
          text.substr(1, text.size() - 2).find_first_of("{}") != std::string_view::npos) {
        pattern.valid = false;
        break;
      }
      segment.variable = true;
      segment.text = std::string(text.substr(1, text.size() - 2));
    } else {
      segment.text = std::string(text);
    }
    pattern.segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Invalid patterns are stored too, so the returned index is the position in patterns_; Find
  // skips them.
  patterns_.push_back(std::move(pattern));
  return patterns_.size() - 1;
}

std::optional<PathRouter::Match> PathRouter::Find(std::string_view decoded_path) const {
  if (decoded_path.empty() || decoded_path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = decoded_path.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (std::size_t index = 0; index < patterns_.size(); ++index) {
    const Pattern& pattern = patterns_[index];
    if (!pattern.valid || pattern.segments.size() != parts.size()) continue;
    Match match{index, {}};
    bool matched = true;
    for (std::size_t i = 0; i < parts.size() && matched; ++i) {
      const Segment& segment = pattern.segments[i];
      if (segment.variable) {
        // A variable needs at least one character: "/rules/" does not match "/rules/{id}".
        matched = !parts[i].empty();
        if (matched) match.variables[segment.text] = std::string(parts[i]);
      } else {
        matched = parts[i] == segment.text;
      }
    }
    if (matched) return match;
  }
  return std::nullopt;
}

}  // namespace quillon::protocol
