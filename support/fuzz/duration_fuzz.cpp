// Fuzz target: duration texts. What parses prints as a text that parses to the same duration.
#include <cstdint>

#include "support/duration.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::string_view text = fuzz::Text(data, size);
  auto parsed = ParseDuration(text);
  if (!parsed) {
    QUILLON_FUZZ_CHECK(!parsed.error().Text().empty(), text);
    return 0;
  }
  const std::string printed = FormatDuration(*parsed);
  auto again = ParseDuration(printed);
  QUILLON_FUZZ_CHECK(again.has_value(), printed);
  QUILLON_FUZZ_CHECK(*again == *parsed, printed);
  QUILLON_FUZZ_CHECK(FormatDuration(*again) == printed, printed);
  return 0;
}
