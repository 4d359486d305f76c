/*
 * Reads, replaces and renames whole files on Windows, taking UTF-8 paths and turning failures into
 * errors that name the step and the path. A replacing write puts the bytes in a new, randomly
 * named file beside the target, flushes and closes it, then moves it over the target, so the
 * target's name does not lead to half-written content. Where the folder refuses new files but the
 * target exists, the target is overwritten directly instead. Temporaries left behind by an
 * interrupted write are found again by their names and deleted. The one shared instance holds no
 * state.
 */
#include "support/file_system.h"

#include <fmt/format.h>
#include <windows.h>

#include <cstdint>

#include "support/ids.h"
#include "support/windows/unique_handle.h"
#include "support/windows/wide_text.h"
#include "support/windows/windows_error.h"

namespace quillon {
namespace {

using windows::UniqueHandle;
using windows::Wide;

// "An operation is not supported on a directory" (newer than some SDK headers).
constexpr DWORD kErrorDirectoryNotSupported = 336;
// Tries at new temporary names before giving up, should others keep taking them.
constexpr int kTemporaryNameAttempts = 100;

// "<op> <path>: <system text>", in the Windows numbering, with the PathErrorDetail of the step.
Error WindowsPathError(std::string_view operation, std::string_view path, DWORD code) {
  return windows::WindowsError(fmt::format("{} {}", operation, path), code)
      .WithDetail(std::make_shared<const PathErrorDetail>(std::string(operation), std::string(path),
                                                          static_cast<int>(code), CodeSpace::kWindows));
}

// The folder comes back without its last separator, so "C:\data\a.json" gives "C:\data", while
// "C:\a.json" gives "C:\" and a bare "a.json" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  // "C:\" and "\" keep their separator: without it they name something else.
  if (separator == 0 || (separator == 2 && path[1] == ':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

std::string NameOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string JoinFolder(const std::string& folder, std::string_view name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

std::string TemporaryName(const std::string& path) {
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[6];
  FillRandomBytes(random, sizeof random);
  std::string name = path + std::string(kTemporarySuffix);
  // Taking 1 off sizeof leaves out the terminating null, so 62 letters remain; byte 200 picks
  // index 200 % 62 = 14, the letter 'O'.
  for (const auto byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

DWORD WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts bytes in a 32-bit DWORD, so larger texts go in pieces: 2.5 GiB is written
    // as 1, 1 and 0.5 GiB.
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// Writes the file over its old content: only for a folder the process may not create files in.
Status WriteInPlace(const std::string& path, std::string_view bytes) {
  // TRUNCATE_EXISTING empties the file on opening and never creates one, so a target that has
  // vanished meanwhile is an error.
  UniqueHandle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(WindowsPathError("open", path, GetLastError()));
  if (const DWORD failed = WriteAll(file.Get(), bytes); failed != ERROR_SUCCESS) {
    return Fail(WindowsPathError("write", path, failed));
  }
  if (!FlushFileBuffers(file.Get())) return Fail(WindowsPathError("flush", path, GetLastError()));
  if (!CloseHandle(file.Release())) return Fail(WindowsPathError("close", path, GetLastError()));
  return Ok();
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(std::string_view path_view) const override {
    const std::string path(path_view);
    if (path.empty()) return Fail(WindowsPathError("open", path, ERROR_PATH_NOT_FOUND));
    // c_str() would end at an embedded null, and the system would then open a different, shorter
    // path.
    if (path.find('\0') != std::string::npos) return Fail(WindowsPathError("open", path, ERROR_INVALID_NAME));
    // A folder opens on Linux and fails to read; opening one here is refused as access denied.
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(WindowsPathError("read", path, kErrorDirectoryNotSupported));
    }
    UniqueHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Fail(WindowsPathError("open", path, GetLastError()));
    std::string bytes;
    char buffer[65536];
    while (true) {
      DWORD got = 0;
      // The :: is needed because the member ReadFile hides the system call of that name. A
      // successful read of zero bytes marks the end of the file.
      if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
        return Fail(WindowsPathError("read", path, GetLastError()));
      }
      if (got == 0) break;
      bytes.append(buffer, got);
    }
    return bytes;
  }

  Status WriteFileAtomically(std::string_view path_view, std::string_view bytes) const override {
    const std::string path(path_view);
    if (path.empty()) return Fail(WindowsPathError("open", path, ERROR_PATH_NOT_FOUND));
    if (path.find('\0') != std::string::npos) return Fail(WindowsPathError("open", path, ERROR_INVALID_NAME));

    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(
          WindowsPathError("open", path, ERROR_ACCESS_DENIED));  // what opening a folder to write says
    }

    std::string temporary;
    UniqueHandle file;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
      temporary = TemporaryName(path);
      // CREATE_NEW fails when the name is taken, so another writer's temporary is never
      // overwritten; share mode 0 keeps others from opening this one until it is closed.
      file = UniqueHandle(CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file) break;
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      // Only an existing target can be written in place; for a missing one the refusal is
      // reported.
      if (code == ERROR_ACCESS_DENIED && exists) return WriteInPlace(path, bytes);
      return Fail(WindowsPathError("open", path, code));
    }
    if (!file) return Fail(WindowsPathError("open", path, ERROR_FILE_EXISTS));

    // The handle must be closed before the deletion, which its share mode of 0 would otherwise
    // block. The code arrives as an argument, read before these calls can overwrite the last
    // error.
    auto discard = [&](std::string_view operation, DWORD code) {
      file.Reset();
      DeleteFileW(Wide(temporary).c_str());
      return Fail(WindowsPathError(operation, path, code));
    };
    if (const DWORD failed = WriteAll(file.Get(), bytes); failed != ERROR_SUCCESS)
      return discard("write", failed);
    // Flush, close and move must keep this order: the content should be on disk before the name
    // changes, and the unshared open handle would block the move.
    if (!FlushFileBuffers(file.Get())) return discard("flush", GetLastError());
    if (!CloseHandle(file.Release())) return discard("close", GetLastError());
    if (!MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return discard("rename", GetLastError());
    }
    return Ok();
  }

  Result<std::size_t> RemoveStaleTemporaries(std::string_view path_view) const override {
    const std::string path(path_view);
    const std::string folder = FolderOf(path);
    const std::string name = NameOf(path);
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(Wide(JoinFolder(folder, "*")).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return 0;  // an empty drive root
      return Fail(WindowsPathError("open", folder, code));
    }
    std::size_t removed = 0;
    do {
      // Only plain files: no folders, and no links, whose targets are not ours to remove.
      if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
      const std::string entry_name = windows::Utf8(entry.cFileName);
      if (!IsTemporaryOf(entry_name, name)) continue;
      // A temporary that its writer still holds open refuses deletion; it stays, is not counted,
      // and the sweep goes on.
      if (DeleteFileW(Wide(JoinFolder(folder, entry_name)).c_str())) ++removed;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return removed;
  }

  Status Rename(std::string_view from_view, std::string_view to_view) const override {
    const std::string from(from_view);
    const std::string to(to_view);
    // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a
    // copy; write-through waits until the move has reached the disk.
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Fail(WindowsPathError("rename", from, GetLastError()));
    }
    return Ok();
  }
};

}  // namespace

// The instance is built on the first call, which C++ guarantees happens once even with several
// threads calling.
const FileSystem& LocalFileSystem() {
  static const WindowsFileSystem file_system;
  return file_system;
}

}  // namespace quillon
