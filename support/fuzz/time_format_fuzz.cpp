// Fuzz target: RFC 3339 and RFC 1123 time texts. A time that parses prints, at any offset, as a text
// that parses to the same instant.
#include <chrono>
#include <cstdint>

#include "support/fuzz/fuzz_support.h"
#include "support/time_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  using std::chrono::minutes;
  const std::string_view text = fuzz::Text(data, size);
  // The offsets of real zones reach from -12:00 to +14:00; quarter hours occur.
  static constexpr minutes kOffsets[] = {minutes(0), minutes(-12 * 60), minutes(14 * 60),
                                         minutes(5 * 60 + 45)};

  if (auto parsed = ParseRFC3339(text)) {
    for (minutes offset : kOffsets) {
      const std::string printed = FormatRFC3339Nano(*parsed, offset);
      auto again = ParseRFC3339(printed);
      QUILLON_FUZZ_CHECK(again.has_value(), printed);
      QUILLON_FUZZ_CHECK(*again == *parsed, printed);
    }
  }
  if (auto parsed = ParseRFC1123Z(text)) {
    QUILLON_FUZZ_CHECK(parsed->time_since_epoch() % std::chrono::seconds(1) == SystemTime::duration::zero(),
                       text);
    for (minutes offset : kOffsets) {
      const std::string printed = FormatRFC1123Z(*parsed, offset);
      auto again = ParseRFC1123Z(printed);
      QUILLON_FUZZ_CHECK(again.has_value(), printed);
      QUILLON_FUZZ_CHECK(*again == *parsed, printed);
    }
  }
  return 0;
}
