// Fuzz target: the request reader and the server adapter's routing must never crash or hang.
#include <cstdint>

#include "protocol/fuzz/fuzz_input.h"
#include "protocol/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon::protocol;
  auto [piece, bytes] = fuzz::SplitInput(data, size);
  fuzz::PieceReader in(bytes, piece);
  StringWriter out;
  serverHTTP server(in, out);
  server.RegisterRoutes({{"/eventlog/shutdown", nullptr}, {"/{name}/rule", nullptr}});
  auto request = server.ReceiveRequest();
  if (request) {
    // What was read must be writable again as a request of ours, or be refused cleanly.
    (void)WriteRequest(*request, out);
  }
  return 0;
}
