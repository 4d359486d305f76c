// What both Windows pipe implementations share: handle owners, name conversion and error values
// built from Windows error numbers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "transport/pipe.h"

namespace quillon::transport::windows {

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  void Reset(HANDLE handle = nullptr) {
    if (Valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return Valid(); }

 private:
  HANDLE handle_ = nullptr;
};

// Owns a block from LocalAlloc (or a system call that returns one).
class UniqueLocal {
 public:
  UniqueLocal() = default;
  explicit UniqueLocal(void* block) : block_(block) {}
  UniqueLocal(UniqueLocal&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  UniqueLocal& operator=(UniqueLocal&& other) noexcept {
    if (this != &other) {
      if (block_ != nullptr) ::LocalFree(block_);
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  UniqueLocal(const UniqueLocal&) = delete;
  UniqueLocal& operator=(const UniqueLocal&) = delete;
  ~UniqueLocal() {
    if (block_ != nullptr) ::LocalFree(block_);
  }
  void* Get() const { return block_; }

 private:
  void* block_ = nullptr;
};

// UTF-8 to UTF-16; invalid input becomes replacement characters.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The system's text for a Windows error number, without the trailing line break.
std::string WindowsErrorText(DWORD code);
// An error with the system's text for `code`, carrying `code`.
Error WindowsError(DWORD code);

// "open <name>: <reason>" for a Windows error. The two cases every caller tells apart read as on
// other systems: a name already held ("address already in use") and a pipe that does not exist
// ("no such file or directory"); the Windows number stays in the error.
Error OpenError(std::string_view pipe_name, DWORD code);
Error NameInUseError(std::string_view pipe_name, DWORD code);

// Whether some process serves a pipe of this name. Creating the first instance refuses such a name
// by itself on Windows; asking first keeps that so on systems that let the flag pass.
bool PipeNameServed(const std::wstring& name);

// Whole milliseconds left until `limit` for a wait call, at least 1 when the limit has passed.
DWORD MillisecondsUntil(std::chrono::steady_clock::time_point limit);

// Whether QUILLON_PIPE_FALLBACK=1 asks for the fallback.
bool FallbackRequestedByEnvironment();

}  // namespace quillon::transport::windows
