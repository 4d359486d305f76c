#include <cstdlib>
#include <cstring>

#include "transport/pipe.h"
#include "transport/posix/pipe_implementations.h"
#include "transport/posix/pipe_names.h"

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

std::string PipeFolderNote() {
  auto directory = posix::PipeDirectoryPath();
  // A directory that cannot even be named has its own error, which says so.
  return directory ? " (pipe folder " + *directory + ")" : std::string();
}

}  // namespace quillon::transport
