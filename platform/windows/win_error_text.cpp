// The system's own texts for Windows error numbers.
#include <fmt/format.h>

#include "platform/win_errors.h"
#include "support/windows/windows_error.h"

namespace quillon::platform {

std::string WinErrorText(std::uint32_t code) {
  std::string text = windows::WindowsErrorText(code);
  if (!text.empty()) return text;
  return fmt::format(
      "The system cannot find message text for message number 0x{:x} in the message file for System.", code);
}

}  // namespace quillon::platform
