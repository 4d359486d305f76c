/*
 * Converts text between UTF-8 and UTF-16, turns Windows error numbers into Error values, and
 * answers small questions about pipe names, deadlines and the environment. OpenError gets its
 * reason from WindowsError, which gets its text from WindowsErrorText; OpenPipeError then adds the
 * pipe name. Nothing here keeps state between calls.
 */
#include "transport/windows/win32_support.h"

#include <cstdlib>
#include <cstring>

#include "support/windows/windows_error.h"
#include "transport/pipe_errors.h"

namespace quillon::transport::windows {

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The explicit size means the text needs no terminator and none is counted: the two bytes of "é"
  // give length 1.
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                        nullptr, nullptr);
  return narrow;
}

std::string WindowsErrorText(DWORD code) {
  // The qualified name matters: unqualified, this would call itself without end.
  std::string text = quillon::windows::WindowsErrorText(code);
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

Error WindowsError(DWORD code) {
  return Error(WindowsErrorText(code), static_cast<std::uint32_t>(code));
}

Error OpenError(std::string_view pipe_name, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND) {
    return OpenPipeError(pipe_name, Error("no such file or directory", static_cast<std::uint32_t>(code)));
  }
  return OpenPipeError(pipe_name, WindowsError(code));
}

Error NameInUseError(std::string_view pipe_name, DWORD code) {
  return OpenPipeError(pipe_name, Error("address already in use", static_cast<std::uint32_t>(code)));
}

// GetLastError is read only when the 1 ms wait has failed.
bool PipeNameServed(const std::wstring& name) {
  // Only a name that does not exist is free; an instance that is busy or closing still holds it.
  return ::WaitNamedPipeW(name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

DWORD MillisecondsUntil(std::chrono::steady_clock::time_point limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
  // Rounding is down, so 0.9 ms left also counts as 0 and returns 1.
  if (left.count() <= 0) return 1;
  // The cap keeps a distant limit from turning into INFINITE, a wait without end.
  if (left.count() >= static_cast<long long>(INFINITE - 1)) return INFINITE - 1;
  return static_cast<DWORD>(left.count());
}

bool FallbackRequestedByEnvironment() {
  const char* value = std::getenv("QUILLON_PIPE_FALLBACK");
  // Only exactly "1" counts; "true" or "01" gives false.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace quillon::transport::windows
