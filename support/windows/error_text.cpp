// The operating system's side of error.h: texts of the C runtime's errno values; and the texts of
// Windows error numbers (windows_error.h).
#include <windows.h>

#include <cctype>
#include <cstring>

#include "support/error.h"
#include "support/windows/wide_text.h"
#include "support/windows/windows_error.h"

namespace quillon {

// The runtime's text gets a small first letter: "No such file or directory" becomes "no such file
// or directory". A failed lookup gives the number instead.
std::string ErrnoText(int errno_value) {
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, errno_value) != 0) return "unknown error " + std::to_string(errno_value);
  std::string text = buffer;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace windows {

std::string WindowsErrorText(std::uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, so LocalFree
  // must release it once the text is copied.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return {};
  std::wstring_view message(text, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string utf8 = Utf8(message);
  LocalFree(text);
  return utf8;
}

// On an English system, code 5 with the context "open a.txt" gives "open a.txt: Access is
// denied."; an empty context drops the colon, and a code without a system text falls back to its
// number.
Error WindowsError(std::string_view context, std::uint32_t code) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  const std::string system_text = WindowsErrorText(code);
  text += system_text.empty() ? "Windows error " + std::to_string(code) : system_text;
  return Error(std::move(text), code, CodeSpace::kWindows);
}

}  // namespace windows
}  // namespace quillon
