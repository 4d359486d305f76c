#include "transport/pipe.h"
#include "transport/windows/pipe_implementations.h"
#include "transport/windows/win32_support.h"

namespace quillon::transport {

namespace windows {

bool UsePipeFallback() {
  // A function-local static: decided once, on the first use of either getter, for the whole process.
  static const bool fallback = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    bool cancels_single_requests = kernel != nullptr && ::GetProcAddress(kernel, "CancelIoEx") != nullptr;
    return !cancels_single_requests || FallbackRequestedByEnvironment();
  }();
  return fallback;
}

}  // namespace windows

ServerPipe& GetPipeServer() {
  return windows::UsePipeFallback() ? windows::FallbackPipeServer() : windows::CompletionPortPipeServer();
}

ClientPipe& GetPipeClient() {
  return windows::UsePipeFallback() ? windows::FallbackPipeClient() : windows::CompletionPortPipeClient();
}

std::string PipeFolderNote() {
  return {};
}

}  // namespace quillon::transport
