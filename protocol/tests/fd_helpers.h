// Plain file-descriptor streams and child processes for interoperability tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/stream.h"

extern char** environ;

namespace quillon::protocol::testing {

class FdStream final : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<std::size_t> Read(std::span<char> buffer) override {
    ssize_t count;
    do count = ::read(fd_, buffer.data(), buffer.size());
    while (count < 0 && errno == EINTR);
    if (count < 0) return Fail(ErrnoError("read", errno));
    if (count == 0) return Fail(EndOfStream());
    return static_cast<std::size_t>(count);
  }
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return Fail(ErrnoError("write", errno));
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return Ok();
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = UnixAddress(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = UnixAddress(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection, giving up after `timeout_ms` so a broken peer cannot hang the test.
inline int AcceptWithin(int listener, int timeout_ms) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A child process whose standard output the test reads.
class Child {
 public:
  // Starts `argv`; Started() is false when the program cannot be run (for example not installed).
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      return;
    }
    out_ = out[0];
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool Started() const { return pid_ > 0; }

  // One line of standard output without its line feed; empty at the end of the output.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAllOutput() {
    std::string all;
    char chunk[4096];
    ssize_t count;
    while ((count = ::read(out_, chunk, sizeof chunk)) > 0)
      all.append(chunk, static_cast<std::size_t>(count));
    return all;
  }
  // The exit status, or -1 when the child did not exit normally.
  int Wait() {
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_status_ = -1;
};

// True when `program` is found on the search path.
inline bool OnPath(const std::string& program) {
  Child probe({"sh", "-c", "command -v " + program + " >/dev/null"});
  return probe.Started() && probe.Wait() == 0;
}

// A socket path in a fresh private directory.
inline std::string TempSocketPath(const std::string& tag) {
  char directory[] = "/tmp/quillon-proto-test-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return {};
  return std::string(directory) + "/" + tag + ".sock";
}

}  // namespace quillon::protocol::testing
