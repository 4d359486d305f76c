// Fuzz target: the event XML decoder. Both of its forms agree on every document: the same outcome
// and, on success, the same event.
#include <cstdint>

#include "eventlog/event_xml.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::string_view xml = fuzz::Text(data, size);
  auto decoded = eventlog::UnmarshalEventXML(xml);
  eventlog::Event in_place;
  auto status = eventlog::UnmarshalEventXML(xml, in_place);
  QUILLON_FUZZ_CHECK(decoded.has_value() == status.has_value(), xml);
  if (!decoded) {
    QUILLON_FUZZ_CHECK(decoded.error().Text() == status.error().Text(), decoded.error().Text());
    return 0;
  }
  QUILLON_FUZZ_CHECK(*decoded == in_place, xml);
  return 0;
}
