// Pipes as Unix-domain stream sockets. Blocking waits use ppoll on the socket and on per-direction
// eventfds, which Close and deadline changes signal, so nothing polls busily.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "transport/pipe.h"
#include "transport/posix/pipe_names.h"

namespace quillon::transport {

Error TimeoutError() {
  return Error(std::string(kErrTimeout)).WithDetail(std::make_shared<TimeoutDetail>());
}
bool IsTimeout(const Error& error) {
  return error.Is<TimeoutDetail>();
}
bool IsFileClosing(const Error& error) {
  return error.Is<FileClosingDetail>();
}
bool IsListenerClosed(const Error& error) {
  return error.Is<ListenerClosedDetail>();
}

namespace {

Error FileClosingError() {
  return Error(std::string(kErrFileClosing)).WithDetail(std::make_shared<FileClosingDetail>());
}
Error ListenerClosedError() {
  return Error(std::string(kErrListenerClosed)).WithDetail(std::make_shared<ListenerClosedDetail>());
}
Error OpenError(std::string_view name, int errno_value) {
  return Error::Wrap(fmt::format("open {}", name), ErrnoError("", errno_value));
}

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

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The time left until `deadline` for ppoll; null for no deadline.
const timespec* TimeLeft(Deadline deadline, timespec& storage) {
  if (deadline == Deadline{}) return nullptr;
  auto left =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &storage;
}

bool Passed(Deadline deadline) {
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
  void Poke(Direction direction) {
    std::lock_guard lock(mutex_);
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

class SocketConn final : public Conn {
 public:
  SocketConn(UniqueFd fd, std::string name, bool message_mode)
      : fd_(std::move(fd)), name_(std::move(name)), message_mode_(message_mode) {}
  ~SocketConn() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(FileClosingError());
    if (buffer.empty()) return 0;
    if (message_mode_ && read_eof_.load()) return Fail(protocol::EndOfStream());
    for (;;) {
      Deadline deadline = read_deadline_.load();
      if (Passed(deadline)) return Fail(TimeoutError());
      ssize_t count = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (count > 0) return static_cast<std::size_t>(count);
      if (count == 0 || errno == ECONNRESET) {
        // A peer that went away ends the stream, as a broken pipe does.
        read_eof_ = true;
        return Fail(protocol::EndOfStream());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read " + name_, errno));
      if (auto waited = Await(IoGate::kRead, POLLIN, deadline); !waited) return Fail(waited.error());
    }
  }

  Status Write(std::string_view bytes) override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(FileClosingError());
    if (write_closed_.load()) return Fail(std::string(kErrPipeWriteClosed));
    while (!bytes.empty()) {
      Deadline deadline = write_deadline_.load();
      if (Passed(deadline)) return Fail(TimeoutError());
      ssize_t count = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(ErrnoError("write " + name_, errno));
      if (auto waited = Await(IoGate::kWrite, POLLOUT, deadline); !waited) return Fail(waited.error());
    }
    return Ok();
  }

  Status Close() override {
    if (!gate_.StartClosing()) return Ok();
    gate_.AwaitIdle();
    fd_.Reset();
    return Ok();
  }

  void SetDeadline(Deadline deadline) override {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  void SetReadDeadline(Deadline deadline) override {
    read_deadline_ = deadline;
    gate_.Poke(IoGate::kRead);
  }
  void SetWriteDeadline(Deadline deadline) override {
    write_deadline_ = deadline;
    gate_.Poke(IoGate::kWrite);
  }

  Status CloseWrite() override {
    if (!message_mode_) return Fail("close write: not a message-mode pipe");
    Operation operation(gate_);
    if (!operation.Started()) return Fail(FileClosingError());
    if (write_closed_.exchange(true)) return Fail(std::string(kErrPipeWriteClosed));
    if (::shutdown(fd_.Get(), SHUT_WR) != 0) return Fail(ErrnoError("close write " + name_, errno));
    return Ok();
  }

  PipeAddress LocalAddr() const override { return {name_}; }
  PipeAddress RemoteAddr() const override { return {name_}; }

 private:
  Status Await(IoGate::Direction direction, short events, Deadline deadline) {
    switch (gate_.Wait(direction, fd_.Get(), events, deadline)) {
      case IoGate::Woken::kClosing:
        return Fail(FileClosingError());
      case IoGate::Woken::kError:
        return Fail(ErrnoError("wait " + name_, errno));
      default:
        return Ok();
    }
  }

  UniqueFd fd_;
  std::string name_;
  bool message_mode_;
  IoGate gate_;
  std::atomic<Deadline> read_deadline_{Deadline{}};
  std::atomic<Deadline> write_deadline_{Deadline{}};
  std::atomic<bool> read_eof_{false};
  std::atomic<bool> write_closed_{false};
};

class SocketListener final : public Listener {
 public:
  SocketListener(UniqueFd socket, UniqueFd lock, std::string name, std::string path, dev_t device,
                 ino_t inode, posix::PeerPolicy policy, PipeConfig config)
      : socket_(std::move(socket)),
        lock_(std::move(lock)),
        name_(std::move(name)),
        path_(std::move(path)),
        device_(device),
        inode_(inode),
        policy_(std::move(policy)),
        config_(std::move(config)) {}
  ~SocketListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(ListenerClosedError());
    for (;;) {
      UniqueFd accepted(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("accept " + name_, errno));
        switch (gate_.Wait(IoGate::kRead, socket_.Get(), POLLIN, Deadline{})) {
          case IoGate::Woken::kClosing:
            return Fail(ListenerClosedError());
          case IoGate::Woken::kError:
            return Fail(ErrnoError("accept " + name_, errno));
          default:
            continue;
        }
      }
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          !policy_.Allows(peer.uid)) {
        continue;  // refused: the connection is closed before anything is read or written
      }
      if (auto sized = ApplyBufferSizes(accepted.Get()); !sized) return Fail(sized.error());
      return std::unique_ptr<Conn>(
          std::make_unique<SocketConn>(std::move(accepted), name_, config_.MessageMode));
    }
  }

  Status Close() override {
    if (!gate_.StartClosing()) return Ok();
    gate_.AwaitIdle();
    // Remove the socket only while it is still the one this listener made.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
    socket_.Reset();
    lock_.Reset();
    return Ok();
  }

  PipeAddress Addr() const override { return {name_}; }

 private:
  Status ApplyBufferSizes(int fd) const {
    if (config_.InputBufferSize > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &config_.InputBufferSize,
                                                    sizeof config_.InputBufferSize) != 0) {
      return Fail(ErrnoError("accept " + name_, errno));
    }
    if (config_.OutputBufferSize > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &config_.OutputBufferSize,
                                                     sizeof config_.OutputBufferSize) != 0) {
      return Fail(ErrnoError("accept " + name_, errno));
    }
    return Ok();
  }

  UniqueFd socket_;
  UniqueFd lock_;
  std::string name_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
  posix::PeerPolicy policy_;
  PipeConfig config_;
  IoGate gate_;
};

class UnixServerPipe final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig* settings) override {
    PipeConfig config = settings ? *settings : PipeConfig{};
    auto policy = posix::PolicyFromSddl(config.SecurityDescriptor, ::geteuid());
    if (!policy) return Fail(policy.error());
    if (config.InputBufferSize < 0 || config.OutputBufferSize < 0) return Fail(OpenError(name, EINVAL));
    auto path = posix::SocketPathForPipe(name, /*for_listener=*/true);
    if (!path) return Fail(path.error());

    // The lock beside the socket marks the name as held for as long as the listener lives.
    std::string directory = path->substr(0, path->rfind('/'));
    std::string lock_path = directory + "/." + path->substr(directory.size() + 1) + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return Fail(OpenError(name, errno));
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      return Fail(OpenError(name, errno == EWOULDBLOCK ? EADDRINUSE : errno));
    }
    // Nobody holds the name: whatever is left at the path is stale.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Fail(OpenError(name, errno));

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return Fail(OpenError(name, errno));
    sockaddr_un address = SocketAddress(*path);
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return Fail(OpenError(name, errno));
    }
    struct stat info {};
    if (::chmod(path->c_str(), 0600) != 0 || ::lstat(path->c_str(), &info) != 0 ||
        ::listen(socket.Get(), SOMAXCONN) != 0) {
      int error = errno;
      ::unlink(path->c_str());
      return Fail(OpenError(name, error));
    }
    return std::unique_ptr<Listener>(
        std::make_unique<SocketListener>(std::move(socket), std::move(lock), std::string(name), *path,
                                         info.st_dev, info.st_ino, std::move(*policy), config));
  }
};

class UnixClientPipe final : public ClientPipe {
 public:
  Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                         std::optional<std::chrono::nanoseconds> timeout) override {
    auto path = posix::SocketPathForPipe(name, /*for_listener=*/false);
    if (!path) return Fail(path.error());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return Fail(OpenError(name, errno));
    if (timeout) {
      // A connect to a listener whose queue is full waits at most the send time-out.
      auto left = std::max(*timeout, std::chrono::nanoseconds(std::chrono::microseconds(1)));
      timeval limit{};
      limit.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
      limit.tv_usec = static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(left % std::chrono::seconds(1)).count());
      if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
      if (::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return Fail(OpenError(name, errno));
      }
    }
    sockaddr_un address = SocketAddress(*path);
    int connected;
    do connected = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR && !timeout);
    if (connected != 0) {
      if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) return Fail(TimeoutError());
      return Fail(OpenError(name, errno));
    }
    return std::unique_ptr<Conn>(std::make_unique<SocketConn>(std::move(socket), std::string(name), false));
  }
};

}  // namespace

ServerPipe& GetPipeServer() {
  static UnixServerPipe server;
  return server;
}

ClientPipe& GetPipeClient() {
  static UnixClientPipe client;
  return client;
}

}  // namespace quillon::transport
