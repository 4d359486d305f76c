// Call stacks from the system's stack walker. Executables carry no symbols the process could read, so
// a frame is named by its module and offset ("quillon.exe+0x1a2b3"), which addr2line resolves
// against the build's unstripped executable; file and line stay unknown.
#include "support/stack_trace.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/exception.h"
#include "support/windows/wide_text.h"

namespace quillon {

std::size_t CaptureStack(void** frames, std::size_t capacity) {
  // The walker takes at most 62 frames per call on older systems.
  const DWORD wanted = static_cast<DWORD>(capacity < 62 ? capacity : 62);
  return RtlCaptureStackBackTrace(0, wanted, frames, nullptr);
}

std::vector<StackFrame> ResolveFrames(std::uintptr_t return_address) {
  StackFrame frame{"unknown", "unknown", 0};
  if (return_address == 0) return {frame};
  const std::uintptr_t call_site = return_address - 1;
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(call_site), &module)) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::string name = windows::Utf8(std::wstring_view(path, length));
    if (const auto separator = name.find_last_of("\\/"); separator != std::string::npos) name.erase(0, separator + 1);
    frame.function =
        fmt::format("{}+0x{:x}", name.empty() ? "module" : name, call_site - reinterpret_cast<std::uintptr_t>(module));
  }
  return {frame};
}

}  // namespace quillon
