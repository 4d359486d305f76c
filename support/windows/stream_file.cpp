/*
 * Wraps Windows file handles for streaming reads and writes, with a few path operations and writes
 * to the standard streams beside them. A StreamFile comes from one of three open functions, owns
 * its handle until it is moved from, closed or destroyed, and writes through the same loop as the
 * standard streams. Failures carry the system's code and text but no operation or path, so a
 * caller that wants those must add them.
 */
#include "support/stream_file.h"

#include <windows.h>

#include <utility>

#include "support/windows/wide_text.h"
#include "support/windows/windows_error.h"

namespace quillon {
namespace {

Error StreamSystemError(DWORD code) {
  return windows::WindowsError("", code);
}

// Others may read, write, rename and remove the file while it is open, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Result<std::intptr_t> Open(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE handle = CreateFileW(windows::Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(StreamSystemError(GetLastError()));
  return reinterpret_cast<std::intptr_t>(handle);
}

Status WriteWhole(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call counts in 32 bits, so bytes go out in pieces of at most 1 GiB until none remain.
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr))
      return Fail(StreamSystemError(GetLastError()));
    bytes.remove_prefix(written);
  }
  return Ok();
}

}  // namespace

Result<std::optional<FileFacts>> FileFactsOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(windows::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    // A missing file, or a missing folder on the way to it, is an answer and not a failure: the
    // result holds no facts.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Fail(StreamSystemError(code));
  }
  const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301. Widening must precede
  // the shift, as shifting a 32-bit value by 32 is undefined.
  return FileFacts{.directory = directory,
                   .regular = !directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0,
                   .size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                                     data.nFileSizeLow),
                   .permissions = 0644};
}

// A name that already exists counts as success, so the call can be repeated; the second argument
// is ignored.
Status MakeFolder(const std::string& path, std::uint32_t) {
  if (!CreateDirectoryW(windows::Wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(StreamSystemError(GetLastError()));
  }
  return Ok();
}

Result<std::vector<std::string>> RegularFilesIn(const std::string& folder) {
  WIN32_FIND_DATAW entry{};
  std::wstring pattern = windows::Wide(folder);
  // "C:\logs" becomes "C:\logs\*" and "C:\" becomes "C:\*"; an empty folder gives "*", which lists
  // the current directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return Fail(StreamSystemError(code));
  }
  std::vector<std::string> names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.push_back(windows::Utf8(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(windows::Wide(path).c_str())) return Fail(StreamSystemError(GetLastError()));
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(windows::Wide(from).c_str(), windows::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(StreamSystemError(GetLastError()));
  }
  return Ok();
}

Status WriteStandardStream(StandardStream stream, std::string_view bytes) {
  HANDLE handle = GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A process without a console or redirection has no stream: the bytes go nowhere, as to a closed one.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Ok();
  return WriteWhole(handle, bytes);
}

// The file must already exist; opening for append does not create it.
Result<StreamFile> StreamFile::OpenForAppend(const std::string& path) {
  // Append data only: the system puts every write at the end, whoever else writes the file.
  auto handle = Open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING);
  if (!handle) return Fail(handle.error());
  return StreamFile(*handle);
}

// An existing file is emptied; the second argument is ignored.
Result<StreamFile> StreamFile::Create(const std::string& path, std::uint32_t) {
  auto handle = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!handle) return Fail(handle.error());
  return StreamFile(*handle);
}

Result<StreamFile> StreamFile::OpenForReading(const std::string& path) {
  auto handle = Open(path, GENERIC_READ, OPEN_EXISTING);
  if (!handle) return Fail(handle.error());
  return StreamFile(*handle);
}

// The source is left at kNone, so only the new owner closes the handle.
StreamFile::StreamFile(StreamFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its stale value.
  if (this != &other) {
    if (IsOpen()) CloseHandle(AsHandle(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
}

// May return fewer bytes than asked, and at most 1 GiB a call; 0 means the end when `size` is not
// 0.
Result<std::size_t> StreamFile::Read(char* buffer, std::size_t size) {
  const DWORD chunk = size > 1u << 30 ? 1u << 30 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), buffer, chunk, &got, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writing end has closed reports a broken pipe, which counts as the end of the
    // data.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return Fail(StreamSystemError(code));
  }
  return static_cast<std::size_t>(got);
}

Status StreamFile::Write(std::string_view bytes) {
  return WriteWhole(AsHandle(handle_), bytes);
}

Status StreamFile::Close() {
  if (!IsOpen()) return Ok();
  // The member is cleared before the result is known, so the destructor does not try a failed
  // close again.
  if (!CloseHandle(AsHandle(std::exchange(handle_, kNone)))) return Fail(StreamSystemError(GetLastError()));
  return Ok();
}

}  // namespace quillon
