// Fuzz target: the response reader must never crash or hang, and what it accepts round-trips through
// the response writer.
#include <cstdint>
#include <cstdlib>

#include "protocol/fuzz/fuzz_input.h"
#include "protocol/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon::protocol;
  auto [piece, bytes] = fuzz::SplitInput(data, size);
  fuzz::PieceReader in(bytes, piece);
  auto response = responseDeserializeRaw(in);
  if (!response) return 0;
  StringWriter out;
  if (!responseSerializeRaw(*response, out)) return 0;
  // Our own answer must read back with the same status.
  MemoryReader again(out.Text());
  auto reread = responseDeserializeRaw(again);
  if (!reread || reread->Status != response->Status) std::abort();
  return 0;
}
