// The source texts of the scalar values of a JSON document, by their place in it.
//
// The JSON parser hands out decoded strings; filter patterns are read from the text as written, so
// the configuration reader looks them up here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon::config {

// Object keys (decoded) and array indices (as decimal text) from the document's root.
using JsonPath = std::vector<std::string>;

class RawJSONValues {
 public:
  // Scans a document that a JSON parser has accepted. For a key present more than once, the last
  // occurrence wins, as in the parser.
  static Result<RawJSONValues> Scan(std::string_view document);

  // The raw text of the scalar at `path` (a string with its quotes), or null.
  const std::string* Find(const JsonPath& path) const;

 private:
  std::map<JsonPath, std::string> values_;
};

}  // namespace quillon::config
