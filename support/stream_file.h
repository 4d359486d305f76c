// Files written as a stream, and the folders they live in: the log file, its backups and the
// process's standard output and error. Unlike the files of file_system.h, these are appended to
// while they are open and renamed aside when they grow too large, so a write is not one step.
//
// On Windows an open file may be renamed or removed by another handle (FILE_SHARE_DELETE), as on
// Linux, so the log file can be rotated while a reader or an old writer still has it open. Paths are
// UTF-8; Windows receives them as UTF-16. Permission bits apply on Linux only.
//
// Failures are the system's error (errno, or a Windows error number, with its code space) without
// context: callers wrap it with what they were doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon {

// What the system tells about a path, following links.
struct FileFacts {
  bool directory = false;
  bool regular = false;
  std::int64_t size = 0;
  // The POSIX permission bits (with set-id and sticky); on Windows always 0644.
  std::uint32_t permissions = 0;
};

// The facts about `path`; nothing when it does not exist.
Result<std::optional<FileFacts>> FileFactsOf(const std::string& path);

// Creates the folder `path`, whose parent exists, with `permissions` as the umask allows (ignored on
// Windows). A folder that exists already is no failure.
Status MakeFolder(const std::string& path, std::uint32_t permissions);

// The names of the regular files in `folder` (links followed), in the order the system lists them.
Result<std::vector<std::string>> RegularFilesIn(const std::string& folder);

// Removes the file `path`.
Status RemoveFile(const std::string& path);

// Renames `from` to `to`, replacing `to`. Not flushed: FileSystem::Rename is the durable one.
Status RenameFile(const std::string& from, const std::string& to);

enum class StandardStream : std::uint8_t { kOutput, kError };

// Writes all of `bytes` to the process's standard output or error.
Status WriteStandardStream(StandardStream stream, std::string_view bytes);

// One open file, closed when its owner goes; moved, never copied.
class StreamFile {
 public:
  // An existing file, every write going to its end.
  static Result<StreamFile> OpenForAppend(const std::string& path);
  // A new file, or the existing one emptied, with exactly `permissions` whatever the umask (on
  // Linux; Windows has none to set).
  static Result<StreamFile> Create(const std::string& path, std::uint32_t permissions);
  // An existing file for reading from its start.
  static Result<StreamFile> OpenForReading(const std::string& path);

  StreamFile() = default;
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  bool IsOpen() const { return handle_ != kNone; }
  // Reads up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Writes all of `bytes`.
  Status Write(std::string_view bytes);
  // Closes now and reports what the close tells (a delayed write error shows up here).
  Status Close();

 private:
  // The system's handle: a file descriptor on Linux, a HANDLE on Windows.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;
  explicit StreamFile(Handle handle) : handle_(handle) {}
  Handle handle_ = kNone;
};

}  // namespace quillon
