// The two implementations of the pipe surface on Windows, and the switch between them.
#pragma once

#include "transport/pipe.h"

namespace quillon::transport::windows {

// Overlapped I/O completed through the process's one I/O completion port, cut off by cancelling
// single requests (win32_pipe.cpp).
ServerPipe& CompletionPortPipeServer();
ClientPipe& CompletionPortPipeClient();

// The fallback for systems whose kernel32 lacks CancelIoEx: one event object per operation
// (win32_fallback_pipe.cpp).
ServerPipe& FallbackPipeServer();
ClientPipe& FallbackPipeClient();

// Whether GetPipeServer and GetPipeClient hand out the fallback: decided once per process, when
// kernel32 does not export CancelIoEx or QUILLON_PIPE_FALLBACK=1.
bool UsePipeFallback();

}  // namespace quillon::transport::windows
