/*
 * Wraps POSIX file calls so that failures come back as values built from errno. The free functions
 * work on paths and keep no state between calls, while a StreamFile owns one descriptor, which it
 * gets from one of its static openers and gives up through Close, a move or its destructor. A
 * handle_ of kNone means that nothing is owned, and testing for it keeps a descriptor from being
 * closed twice. Reads and writes that a signal interrupts are started again, so callers do not see
 * EINTR from them.
 */
#include "support/stream_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace quillon {
namespace {

Error StreamSystemError(int errno_value) {
  return ErrnoError("", errno_value);
}

}  // namespace

Result<std::optional<FileFacts>> FileFactsOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only ENOENT counts as absence. A path that leads through something other than a folder gives
    // ENOTDIR and stays a failure.
    if (errno == ENOENT) return std::nullopt;
    return Fail(StreamSystemError(errno));
  }
  // st_mode also holds the file type, which the mask strips: 0100644 becomes 0644.
  return FileFacts{.directory = S_ISDIR(info.st_mode),
                   .regular = S_ISREG(info.st_mode),
                   .size = static_cast<std::int64_t>(info.st_size),
                   .permissions = static_cast<std::uint32_t>(info.st_mode & 07777)};
}

Status MakeFolder(const std::string& path, std::uint32_t permissions) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0 && errno != EEXIST) {
    return Fail(StreamSystemError(errno));
  }
  return Ok();
}

Result<std::vector<std::string>> RegularFilesIn(const std::string& folder) {
  // The deleter closes the listing on every way out, and unique_ptr does not call it when opendir
  // gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return Fail(StreamSystemError(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat info {};
    // Entry names are relative to the folder, so stat needs the joined path. The type test also
    // drops "." and "..", and an entry that vanished since it was listed is skipped rather than
    // failing the whole call.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(StreamSystemError(errno));
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(StreamSystemError(errno));
  return Ok();
}

Status WriteStandardStream(StandardStream stream, std::string_view bytes) {
  const int descriptor = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  // write may take fewer bytes than offered: if 4 of 10 go out, the view shrinks to the last 6 and
  // the loop goes on.
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(StreamSystemError(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Ok();
}

Result<StreamFile> StreamFile::OpenForAppend(const std::string& path) {
  // Without O_CREAT a missing file is a failure. O_APPEND makes the system seek to the end at each
  // write, so other writers' data is not overwritten.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) return Fail(StreamSystemError(errno));
  return StreamFile(descriptor);
}

Result<StreamFile> StreamFile::Create(const std::string& path, std::uint32_t permissions) {
  const auto mode = static_cast<mode_t>(permissions);
  // open cuts the mode by the umask (0666 under 022 gives 0644) and leaves an existing file's mode
  // alone, hence the separate fchmod.
  const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (descriptor < 0) return Fail(StreamSystemError(errno));
  ::fchmod(descriptor, mode);  // the exact permissions, whatever the umask
  return StreamFile(descriptor);
}

Result<StreamFile> StreamFile::OpenForReading(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return Fail(StreamSystemError(errno));
  return StreamFile(descriptor);
}

StreamFile::StreamFile(StreamFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  // Without this test a self-move would close the descriptor the object is meant to keep.
  if (this != &other) {
    if (IsOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (IsOpen()) ::close(static_cast<int>(handle_));
}

Result<std::size_t> StreamFile::Read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(StreamSystemError(errno));
  }
}

Status StreamFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(StreamSystemError(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Ok();
}

Status StreamFile::Close() {
  if (!IsOpen()) return Ok();
  // The handle is forgotten before the result is known, so after a failed close the destructor
  // does not try again on a number that may by then belong to another file.
  const int result = ::close(static_cast<int>(std::exchange(handle_, kNone)));
  if (result != 0) return Fail(StreamSystemError(errno));
  return Ok();
}

}  // namespace quillon
