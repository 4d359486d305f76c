// Pieces both socket pipe implementations share: a file-descriptor owner and the gate that keeps
// closing and I/O apart.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "transport/pipe.h"

namespace quillon::transport::posix {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The time left until `deadline` for ppoll; null for no deadline.
inline const timespec* TimeLeft(Deadline deadline, timespec& storage) {
  if (deadline == Deadline{}) return nullptr;
  auto left =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &storage;
}

inline bool Passed(Deadline deadline) {
  return deadline != Deadline{} && std::chrono::steady_clock::now() >= deadline;
}

// Guards closing against starting operations: once closing is set no operation starts, and the
// closer waits until every started one has finished. Each blocking direction gets an eventfd
// (made on its first wait) that closing and deadline changes signal.
class IoGate {
 public:
  enum Direction { kRead = 0, kWrite = 1 };

  ~IoGate() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Begin() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++in_flight_;
    return true;
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0 && closing_) idle_.notify_all();
  }
  bool Closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  // Sets closing and wakes every waiter; returns false when closing was already set.
  bool StartClosing() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    closing_ = true;
    for (int fd : wake_) {
      if (fd >= 0) ::eventfd_write(fd, 1);
    }
    return true;
  }
  void AwaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

  // Wakes the waiter of `direction` so it looks at its deadline again.
  // The eventfd is made here when no wait has made it yet: an operation between reading its deadline
  // and its first wait would otherwise miss the change and wait for the old deadline.
  void Poke(Direction direction) {
    std::lock_guard lock(mutex_);
    if (wake_[direction] < 0) wake_[direction] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_[direction] >= 0) ::eventfd_write(wake_[direction], 1);
  }

  enum class Woken { kReady, kClosing, kRecheck, kError };
  // Waits until `fd` has `events`, the gate closes, the direction is poked or `deadline` passes.
  Woken Wait(Direction direction, int fd, short events, Deadline deadline) {
    int wake;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return Woken::kClosing;
      if (wake_[direction] < 0) wake_[direction] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      wake = wake_[direction];
    }
    pollfd waits[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    timespec storage{};
    int ready = ::ppoll(waits, wake >= 0 ? 2 : 1, TimeLeft(deadline, storage), nullptr);
    if (ready < 0 && errno != EINTR) return Woken::kError;
    if (waits[1].revents & POLLIN) {
      if (Closing()) return Woken::kClosing;
      eventfd_t ignored;
      ::eventfd_read(wake, &ignored);
      return Woken::kRecheck;
    }
    if (ready > 0) return Woken::kReady;
    return Woken::kRecheck;  // timed out or interrupted: the caller checks its deadline
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closing_ = false;
  int in_flight_ = 0;
  int wake_[2] = {-1, -1};
};

// Counts one operation for as long as it lives.
class Operation {
 public:
  explicit Operation(IoGate& gate) : gate_(gate), started_(gate.Begin()) {}
  ~Operation() {
    if (started_) gate_.End();
  }
  bool Started() const { return started_; }

 private:
  IoGate& gate_;
  bool started_;
};

// A listening socket for a pipe, with the lock that holds the pipe's name for as long as it lives.
struct BoundPipeSocket {
  UniqueFd socket;  // non-blocking
  UniqueFd lock;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  // Removes the socket file while it is still the one made here, then releases the name.
  void Release();
};

// Takes the name of `pipe_name` and listens on `path` (a checked socket path): a second listener on
// the name fails with "open <name>: address already in use", and so does a socket another program
// listens on (it is left alone); a socket a dead process left is replaced. The socket file admits
// only its owner.
Result<BoundPipeSocket> BindPipeSocket(std::string_view pipe_name, const std::string& path);

// "open <name>: <reason of errno_value>".
Error OpenError(std::string_view pipe_name, int errno_value);

}  // namespace quillon::transport::posix
