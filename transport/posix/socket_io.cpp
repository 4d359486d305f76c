#include "transport/posix/socket_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace quillon::transport::posix {

Error OpenError(std::string_view pipe_name, int errno_value) {
  return Error::Wrap(fmt::format("open {}", pipe_name), ErrnoError("", errno_value));
}

namespace {

// Fails with an errno value when something listens on `path` (EADDRINUSE) or when that cannot be
// ruled out; succeeds when there is nothing at the path or nobody accepts connections there.
std::expected<void, int> ProbeForListener(const std::string& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(errno);
  sockaddr_un address = SocketAddress(path);
  int connected;
  do connected = ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected == 0) return std::unexpected(EADDRINUSE);
  switch (errno) {
    case ENOENT:        // nothing there
    case ECONNREFUSED:  // a socket (or other file) nobody listens on
      return {};
    case EAGAIN:  // a listener whose queue is full
      return std::unexpected(EADDRINUSE);
    default:
      return std::unexpected(errno);
  }
}

}  // namespace

void BoundPipeSocket::Release() {
  if (!socket) return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
    ::unlink(path.c_str());
  }
  socket.Reset();
  lock.Reset();
}

Result<BoundPipeSocket> BindPipeSocket(std::string_view pipe_name, const std::string& path) {
  BoundPipeSocket bound;
  bound.path = path;
  // The lock beside the socket marks the name as held for as long as the listener lives.
  std::string directory = path.substr(0, path.rfind('/'));
  std::string lock_path = directory + "/." + path.substr(directory.size() + 1) + ".lock";
  bound.lock.Reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!bound.lock) return Fail(OpenError(pipe_name, errno));
  if (::flock(bound.lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    return Fail(OpenError(pipe_name, errno == EWOULDBLOCK ? EADDRINUSE : errno));
  }
  // No listener of ours holds the name, but another program may listen on the path (the agent
  // among them): taking its socket over would answer requests meant for it. Only what nobody answers
  // on is stale.
  if (auto probed = ProbeForListener(path); !probed) return Fail(OpenError(pipe_name, probed.error()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OpenError(pipe_name, errno));

  bound.socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!bound.socket) return Fail(OpenError(pipe_name, errno));
  sockaddr_un address = SocketAddress(path);
  if (::bind(bound.socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(OpenError(pipe_name, errno));
  }
  struct stat info {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(bound.socket.Get(), SOMAXCONN) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return Fail(OpenError(pipe_name, error));
  }
  bound.device = info.st_dev;
  bound.inode = info.st_ino;
  return bound;
}

}  // namespace quillon::transport::posix
