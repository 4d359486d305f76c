#include "support/system.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "support/ids.h"
#include "support/windows/wide_text.h"

namespace quillon {

std::string ProgramPath() {
  // The path may be longer than MAX_PATH: grow the buffer until the whole path fits.
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return windows::Utf8(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> HostName() {
  wchar_t buffer[256] = {};
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) return std::nullopt;
  return windows::Utf8(std::wstring_view(buffer, size));
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
  // The C runtime's copy (getenv) and the process's own (child processes) both change.
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

bool UnsetEnvironmentValue(const std::string& name) {
  // An empty value removes the variable.
  return _putenv_s(name.c_str(), "") == 0;
}

std::optional<std::string> MakeUniqueDirectory(const std::string& prefix) {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[6];
    FillRandomBytes(random, sizeof random);
    std::string path = prefix;
    for (const auto byte : random) path += kLetters[byte % (sizeof kLetters - 1)];
    if (CreateDirectoryW(windows::Wide(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

std::string_view PathSeparators() { return "\\/"; }

void ExitProcessNow(int status) {
  // As _exit on Linux: ends every thread at once, without running the loader's clean-up, which
  // could wait on a lock one of those threads held.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // only when termination was refused
}

}  // namespace quillon
