// Windows error numbers as error values: the one place that turns them into the system's texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon::windows {

// The system's message for `code`, without its trailing line break; empty when the system has none.
std::string WindowsErrorText(std::uint32_t code);

// "<context>: <system text>" (the text alone for an empty context), carrying `code` in the Windows
// numbering. A code without a system text reads "Windows error <code>".
Error WindowsError(std::string_view context, std::uint32_t code);

}  // namespace quillon::windows
