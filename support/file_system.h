// The files the process keeps for itself (the configuration it rewrites after a rule edit, the status
// file) are written through this one seam, so that they share one set of rules:
//
// - A write replaces the file as one step. The new bytes go into a temporary file in the same folder,
//   named "<file name>.tmp-XXXXXX" (six letters or digits), which is flushed to disk and renamed over
//   the file; then the folder itself is flushed, so that the rename survives a power loss. A reader,
//   a concurrent writer or a kill at any point sees either the old content or the new one, never an
//   empty or truncated file; a failed write removes its temporary file and leaves the old content.
// - Permissions: a new file gets 0644 whatever the process umask; an existing file keeps its
//   permission bits, except that group and others never get to write it (a file left 0666 by an
//   earlier version comes back 0644). Set-id and sticky bits are dropped.
// - A symbolic link is kept: the file it points to is replaced, in that file's folder.
// - In a folder that does not let the process create files (but does let it write the file), the
//   file is rewritten in place and flushed: the one case where a kill can leave it truncated.
// - A kill between creating the temporary file and renaming it leaves the temporary behind:
//   RemoveStaleTemporaries removes those of a file, and start-up calls it for the configuration and
//   the status file.
//
// On Windows the same holds with what the system offers: the temporary file is flushed to disk
// (FlushFileBuffers), then moved over the file with MoveFileExW (replace, write through); there are no
// permission bits or symbolic links to keep, and paths are UTF-8, handed to the system as UTF-16.
//
// Failures are errors about the target path (PathError below: "<operation> <path>: <system text>"),
// whose PathErrorDetail tells the step that failed: "open" (creating the temporary or opening the
// file), "chmod", "write", "flush", "close", "rename".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon {

// The detail of an error about a file-system operation on a path. The code is errno on Linux and a
// Windows error number on Windows; `code_space` says which.
struct PathErrorDetail : ErrorDetail {
  PathErrorDetail(std::string op, std::string file, int code, CodeSpace space = CodeSpace::kErrno)
      : operation(std::move(op)), path(std::move(file)), error_number(code), code_space(space) {}
  std::string operation;
  std::string path;
  int error_number;
  CodeSpace code_space;

  // The file or a folder on its path does not exist.
  bool NotFound() const;
  // The system refused access.
  bool AccessDenied() const;
};
// "<op> <path>: <system text>", carrying errno as system code and a PathErrorDetail.
Error PathError(std::string_view operation, std::string_view path, int errno_value);

// The part of a temporary file's name after the file's own name.
inline constexpr std::string_view kTemporarySuffix = ".tmp-";

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of `path` ("open" or "read" failures).
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // Replaces the content of `path` with `bytes` as described at the top of this file.
  virtual Status WriteFileAtomically(std::string_view path, std::string_view bytes) const = 0;
  // Removes the temporary files that interrupted writes of `path` left in its folder; returns how
  // many were removed. Only regular files named "<file name>.tmp-" and six to twelve letters or digits
  // are touched (earlier versions named them with twelve hexadecimal digits).
  virtual Result<std::size_t> RemoveStaleTemporaries(std::string_view path) const = 0;
  // Renames `from` to `to`, replacing `to`, and flushes the folder of `to`.
  virtual Status Rename(std::string_view from, std::string_view to) const = 0;
};

// The operating system's files.
const FileSystem& LocalFileSystem();

// True when `name` (a file name without folder) is a temporary of `file_name` as
// WriteFileAtomically makes them.
bool IsTemporaryOf(std::string_view name, std::string_view file_name);

}  // namespace quillon
