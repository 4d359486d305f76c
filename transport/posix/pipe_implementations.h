// The two implementations of the pipe surface on this system, and the switch between them.
#pragma once

#include "transport/pipe.h"

namespace quillon::transport::posix {

// Sockets with I/O that closing and deadline changes cut off (unix_pipe.cpp).
ServerPipe& SocketPipeServer();
ClientPipe& SocketPipeClient();

// The fallback for systems without cancellation of a single I/O request (fallback_pipe.h).
ServerPipe& FallbackPipeServer();
ClientPipe& FallbackPipeClient();

// Whether GetPipeServer and GetPipeClient hand out the fallback. Decided once per process: here the
// environment variable QUILLON_PIPE_FALLBACK=1 stands for a system without that cancellation.
bool UsePipeFallback();

}  // namespace quillon::transport::posix
