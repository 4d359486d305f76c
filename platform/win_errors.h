// Windows system error numbers used on the OS seams, with the system's message text for each.
//
// The seams report failures the way Windows does: a 32-bit error number and the text the system
// gives for it. Code above the seams tests the numbers; the texts end up in log lines and errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;
inline constexpr std::uint32_t kErrorInternalError = 1359;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kRpcInvalidBound = 1734;
inline constexpr std::uint32_t kErrorInvalidOperation = 4317;
inline constexpr std::uint32_t kErrorEvtInvalidChannelPath = 15000;
inline constexpr std::uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr std::uint32_t kErrorEvtPublisherMetadataNotFound = 15002;
inline constexpr std::uint32_t kErrorEvtChannelNotFound = 15007;
inline constexpr std::uint32_t kErrorEvtMessageNotFound = 15027;
inline constexpr std::uint32_t kErrorEvtMessageIdNotFound = 15028;
inline constexpr std::uint32_t kErrorEvtUnresolvedValueInsert = 15029;

// The system's message for `code`, without trailing line breaks. A number the table does not know
// gives the text the system shows for a message it cannot find.
std::string WinErrorText(std::uint32_t code);

// An Error carrying `code` as its system code and the system's text for it.
Error WinError(std::uint32_t code);

}  // namespace quillon::platform
