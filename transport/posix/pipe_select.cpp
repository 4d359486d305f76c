#include <cstdlib>
#include <cstring>

#include "transport/pipe.h"
#include "transport/posix/pipe_implementations.h"

namespace quillon::transport {

namespace posix {

bool UsePipeFallback() {
  // A function-local static: decided once, on the first use of either getter, for the whole process.
  static const bool fallback = [] {
    const char* value = std::getenv("QUILLON_PIPE_FALLBACK");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return fallback;
}

}  // namespace posix

ServerPipe& GetPipeServer() {
  return posix::UsePipeFallback() ? posix::FallbackPipeServer() : posix::SocketPipeServer();
}

ClientPipe& GetPipeClient() {
  return posix::UsePipeFallback() ? posix::FallbackPipeClient() : posix::SocketPipeClient();
}

}  // namespace quillon::transport
