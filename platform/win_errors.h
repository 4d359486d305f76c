// Windows error numbers that cross the OS seams. The stand-ins report the same numbers that the Windows
// calls they replace would, so code above the seams can test for them on every platform.
#pragma once

#include <cstdint>

namespace quillon::platform {

inline constexpr std::uint32_t kErrorInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t kErrorNoneMapped = 1332;          // ERROR_NONE_MAPPED
inline constexpr std::uint32_t kErrorInvalidSid = 1337;          // ERROR_INVALID_SID

}  // namespace quillon::platform
