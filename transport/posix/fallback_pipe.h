// The pipe surface for systems that cannot cancel a single I/O request. GetPipeServer and
// GetPipeClient hand it out when QUILLON_PIPE_FALLBACK=1 (pipe_implementations.h).
//
// What differs from the regular implementation:
//   - PipeConfig is ignored: the security descriptor has no effect (a pipe admits its owner and the
//     superuser, the default), connections are byte streams (no CloseWrite), and every connection
//     gets fixed socket buffers of kFallbackBufferBytes (the kernel raises them to its minimum).
//   - Dialling waits for the pipe: while it does not exist yet, or every slot is busy, it retries
//     every 100 ms until the time-out, then fails with "Timed out waiting for pipe '<name>' to come
//     available". Without a time-out it keeps trying.
//   - A deadline is read when an operation starts. Changing it later does not touch operations that
//     already wait; an operation that cannot finish by its deadline fails with "Pipe IO timed out
//     waiting for '<name>'", one that starts after its deadline has passed fails at once unless it
//     can complete without waiting.
//   - Names that are not a valid pipe name fail with "Invalid pipe address '<name>'.".
//   - Closing the listener makes a waiting Accept fail with "Pipe has been closed."; an Accept after
//     the close fails with the system's "invalid argument" error (both are IsListenerClosed).
//     Reads and writes on a closed connection fail with "Pipe has been closed." (IsFileClosing).
//   - A client that connected and went away without sending anything before it was accepted is
//     skipped; Accept goes on with the next one.
// It keeps the private pipe directory, the name checks, one listener per name and the check of
// every accepted peer's credentials. Time-outs are IsTimeout; every error of its own carries a
// PipeErrorDetail.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/error.h"
#include "transport/pipe.h"
#include "transport/pipe_errors.h"

namespace quillon::transport::fallback {

// The socket buffer size every fallback connection asks for, in each direction.
inline constexpr int kFallbackBufferBytes = 512;
// Takes the pipe's name and listens on it.
Result<std::unique_ptr<Listener>> Listen(std::string_view name);

// Connects to the named pipe, retrying while it is missing or busy until `timeout` has passed on
// `clock` (no limit when absent).
Result<std::unique_ptr<Conn>> DialTimeout(std::string_view name,
                                          std::optional<std::chrono::nanoseconds> timeout,
                                          Clock& clock = SystemClock::Instance());

}  // namespace quillon::transport::fallback
