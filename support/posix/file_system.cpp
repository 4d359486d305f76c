#include "support/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillon {
namespace {

constexpr mode_t kNewFileMode = 0644;
// What an existing file keeps of its permissions: no set-id or sticky bit, no write for group and others.
constexpr mode_t kKeptModeBits = 0755;
// Symbolic links followed before giving up, as the system's own limit on path resolution.
constexpr int kMaxLinkHops = 40;

// A file descriptor closed on every way out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now and reports the result (a delayed write error shows up here).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at the end of `path`, so that the file they point to is replaced and the
// links stay. A dangling link names the file to create.
Result<std::string> FollowLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return Fail(PathError("open", path, errno));
    target.resize(static_cast<std::size_t>(length));
    path = target.starts_with('/') ? target : FolderOf(path) + "/" + target;
  }
  return Fail(PathError("open", path, ELOOP));
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Makes a completed rename durable. Best effort: the file already holds its new content, and some
// file systems cannot flush a folder at all.
void FlushFolder(const std::string& folder) {
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) (void)::fsync(dir.Get());
}

// Writes the file over its old content: only for a folder the process may not create files in.
Status WriteInPlace(const std::string& path, std::string_view bytes, bool exists) {
  OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (!file.Valid()) return Fail(PathError("open", path, errno));
  if (!exists && ::fchmod(file.Get(), kNewFileMode) != 0) return Fail(PathError("chmod", path, errno));
  if (const int failed = WriteAll(file.Get(), bytes); failed != 0)
    return Fail(PathError("write", path, failed));
  if (::fsync(file.Get()) != 0) return Fail(PathError("flush", path, errno));
  if (file.Close() != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(std::string_view path_view) const override {
    const std::string path(path_view);
    if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return Fail(PathError("open", path, errno));
    std::string bytes;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  Status WriteFileAtomically(std::string_view path_view, std::string_view bytes) const override {
    const std::string given(path_view);
    if (given.empty() || given.find('\0') != std::string::npos) {
      return Fail(PathError("open", given, given.empty() ? ENOENT : EINVAL));
    }
    auto resolved = FollowLinks(given);
    if (!resolved) return Fail(resolved.error());
    const std::string& path = *resolved;

    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return Fail(PathError("open", path, EISDIR));
    // A device or a pipe cannot be replaced by a rename; it is written as it is.
    if (exists && !S_ISREG(existing.st_mode)) return WriteInPlace(path, bytes, exists);

    std::string temporary = path + std::string(kTemporarySuffix) + "XXXXXX";
    const int created = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (created < 0) {
      if (errno == EACCES && exists) return WriteInPlace(path, bytes, exists);
      return Fail(PathError("open", path, errno));
    }
    OwnedFd file(created);
    auto discard = [&](std::string_view operation, int error_number) {
      ::unlink(temporary.c_str());
      return Fail(PathError(operation, path, error_number));
    };
    const mode_t mode = exists ? (existing.st_mode & kKeptModeBits) : kNewFileMode;
    if (::fchmod(file.Get(), mode) != 0) return discard("chmod", errno);
    // A file another user owns stays theirs when a privileged process rewrites it.
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
      (void)::fchown(file.Get(), existing.st_uid, existing.st_gid);
    }
    if (const int failed = WriteAll(file.Get(), bytes); failed != 0) return discard("write", failed);
    if (::fsync(file.Get()) != 0) return discard("flush", errno);
    if (file.Close() != 0) return discard("close", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return discard("rename", errno);
    FlushFolder(FolderOf(path));
    return Ok();
  }

  Result<std::size_t> RemoveStaleTemporaries(std::string_view path_view) const override {
    auto resolved = FollowLinks(std::string(path_view));
    if (!resolved) return Fail(resolved.error());
    const std::string folder = FolderOf(*resolved);
    const std::string name = NameOf(*resolved);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return Fail(PathError("open", folder, errno));
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!IsTemporaryOf(entry->d_name, name)) continue;
      const std::string stale = folder + "/" + entry->d_name;
      struct stat info {};
      if (::lstat(stale.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (::unlink(stale.c_str()) == 0) ++removed;
    }
    return removed;
  }

  Status Rename(std::string_view from_view, std::string_view to_view) const override {
    const std::string from(from_view);
    const std::string to(to_view);
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
    FlushFolder(FolderOf(to));
    return Ok();
  }
};

}  // namespace

const FileSystem& LocalFileSystem() {
  static const PosixFileSystem file_system;
  return file_system;
}

}  // namespace quillon
