// Fuzz target: the configuration reader. A configuration that reads is written back as a text that
// reads to the same configuration, and writing that again gives the same text.
#include <cstdint>

#include "config/config.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::string_view text = fuzz::Text(data, size);
  auto parsed = config::ParseConfig(text);
  if (!parsed) return 0;
  const std::string written = config::SerializeConfig(*parsed);
  auto reread = config::ParseConfig(written);
  QUILLON_FUZZ_CHECK(reread.has_value(), reread.error().Text() + "\n" + written);
  QUILLON_FUZZ_CHECK(*reread == *parsed, written);
  QUILLON_FUZZ_CHECK(config::SerializeConfig(*reread) == written, written);
  return 0;
}
