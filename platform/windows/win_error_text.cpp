// The system's own texts for Windows error numbers.
#include <windows.h>

#include <fmt/format.h>

#include "platform/win_errors.h"
#include "support/windows/wide_text.h"

namespace quillon::platform {

std::string WinErrorText(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    return fmt::format(
        "The system cannot find message text for message number 0x{:x} in the message file for System.", code);
  }
  std::wstring_view message(text, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string utf8 = windows::Utf8(message);
  LocalFree(text);
  return utf8;
}

}  // namespace quillon::platform
