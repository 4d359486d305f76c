// The calling thread's stack as return addresses, for the call stacks of coded errors (exception.h,
// whose ResolveFrames turns an address into function, file and line).
#pragma once

#include <cstddef>

namespace quillon {

// Fills `frames` with the return addresses of the calling thread, innermost first; returns how many.
std::size_t CaptureStack(void** frames, std::size_t capacity);

}  // namespace quillon
