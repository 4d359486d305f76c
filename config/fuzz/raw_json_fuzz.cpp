// Fuzz target: the scanner of raw JSON values. It accepts every document the JSON parser accepts, and
// the raw text it finds for each scalar is a JSON text of that very value.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "config/raw_json.h"
#include "support/fuzz/fuzz_support.h"

namespace {

using quillon::config::JsonPath;
using quillon::config::RawJSONValues;

void CheckScalars(const nlohmann::json& value, JsonPath& path, const RawJSONValues& raw) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      path.push_back(key);
      CheckScalars(member, path, raw);
      path.pop_back();
    }
    return;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back(std::to_string(i));
      CheckScalars(value[i], path, raw);
      path.pop_back();
    }
    return;
  }
  const std::string* text = raw.Find(path);
  QUILLON_FUZZ_CHECK(text != nullptr, value.dump());
  const nlohmann::json reread = nlohmann::json::parse(*text, nullptr, false);
  QUILLON_FUZZ_CHECK(!reread.is_discarded(), *text);
  // NaN never comes out of the parser, so == compares every scalar kind.
  QUILLON_FUZZ_CHECK(reread == value, *text + " read as " + value.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillon::fuzz::Text(data, size);
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  auto scanned = RawJSONValues::Scan(text);
  if (document.is_discarded()) return 0;
  QUILLON_FUZZ_CHECK(scanned.has_value(), text);
  JsonPath path;
  CheckScalars(document, path, *scanned);
  return 0;
}
