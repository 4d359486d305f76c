// Fuzz target: pipe names. A name that is accepted gives a socket name that stays inside the pipe
// directory, and the pipe name made from that socket name is accepted with the same socket name.
#include <cstdint>

#include "support/fuzz/fuzz_support.h"
#include "transport/posix/pipe_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::string_view name = fuzz::Text(data, size);
  auto base = transport::posix::PipeBaseName(name);
  if (!base) return 0;
  QUILLON_FUZZ_CHECK(!base->empty(), name);
  QUILLON_FUZZ_CHECK(!base->starts_with('.'), *base);
  QUILLON_FUZZ_CHECK(base->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos, *base);
  auto again = transport::posix::PipeBaseName("\\\\.\\pipe\\" + *base);
  QUILLON_FUZZ_CHECK(again.has_value() && *again == *base, *base);
  return 0;
}
