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
#include "transport/pipe_errors.h"
#include "transport/posix/pipe_implementations.h"
#include "transport/posix/pipe_names.h"
#include "transport/posix/socket_io.h"

namespace quillon::transport {

namespace {

using posix::IoGate;
using posix::OpenError;
using posix::Operation;
using posix::Passed;
using posix::SocketAddress;
using posix::UniqueFd;

// One connected stream socket, dialled or accepted. Each Read, Write and CloseWrite registers with
// gate_ for its whole duration, which lets Close wait for them before the descriptor goes away.
// Deadlines are atomics, so another thread can change them while an operation waits.
class SocketConn final : public Conn {
 public:
  SocketConn(UniqueFd fd, std::string name, bool message_mode)
      : fd_(std::move(fd)), name_(std::move(name)), message_mode_(message_mode) {}
  ~SocketConn() override { (void)Close(); }

  // Tries recv first and waits just when the socket has nothing, then starts over. It returns as
  // soon as some bytes arrive, which may be fewer than the buffer holds.
  Result<std::size_t> Read(std::span<char> buffer) override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(FileClosingError());
    // Must come before recv: a zero-length recv returns 0, which the code below would take for the
    // end of the stream.
    if (buffer.empty()) return 0;
    // In message mode an end once seen is remembered and reported without asking the socket again;
    // in byte mode recv is asked each time.
    if (message_mode_ && read_eof_.load()) return Fail(protocol::EndOfStream());
    for (;;) {
      // Loaded again on each turn, so a poke from SetReadDeadline takes effect. The check precedes
      // recv, so a passed deadline fails the read even when data is ready.
      Deadline deadline = read_deadline_.load();
      if (Passed(deadline)) return Fail(TimeoutError());
      // The socket itself is in blocking mode, so MSG_DONTWAIT keeps the waiting inside gate_,
      // where Close and deadline changes can end it.
      ssize_t count = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (count > 0) return static_cast<std::size_t>(count);
      if (count == 0 || errno == ECONNRESET) {
        // A peer that went away ends the stream, as a broken pipe does.
        read_eof_ = true;
        return Fail(protocol::EndOfStream());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read " + name_, errno));
      // Success here does not promise data: a poke, an interruption and an expired wait come back
      // the same way, and the top of the loop sorts them out.
      if (auto waited = Await(IoGate::kRead, POLLIN, deadline); !waited) return Fail(waited.error());
    }
  }

  // Sends everything or fails: if send takes 6 of 10 bytes, the next turn offers the other 4.
  // After an error some bytes may already be on their way, and the count is not reported. An empty
  // write succeeds without looking at the deadline.
  Status Write(std::string_view bytes) override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(FileClosingError());
    if (write_closed_.load()) return Fail(std::string(kErrPipeWriteClosed));
    while (!bytes.empty()) {
      Deadline deadline = write_deadline_.load();
      if (Passed(deadline)) return Fail(TimeoutError());
      // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error; otherwise SIGPIPE would
      // by default end the process.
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

  // The order matters: refuse new operations and wake the waiting ones, wait until they have left,
  // then close the descriptor. Closing earlier would let the system reuse its number while a recv
  // or send still holds it. A repeated Close returns Ok at once, without waiting for the first.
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
    // Stored before the poke, so the woken reader finds the new value; the other way round it
    // could go back to waiting on the old one.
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
    // The exchange lets a single caller reach shutdown; later ones, and later writes, get the
    // write-closed error. Reading stays possible, as just the sending half is shut.
    if (write_closed_.exchange(true)) return Fail(std::string(kErrPipeWriteClosed));
    if (::shutdown(fd_.Get(), SHUT_WR) != 0) return Fail(ErrnoError("close write " + name_, errno));
    return Ok();
  }

  PipeAddress LocalAddr() const override { return {name_}; }
  PipeAddress RemoteAddr() const override { return {name_}; }

 private:
  // Turns a gate result into a status. Ok covers both kReady and kRecheck and means "try again",
  // so callers must loop.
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

// Owns the bound socket together with the lock on its name, and hands out connections from
// admitted users. Accepted connections have their own descriptors and outlive it.
class SocketListener final : public Listener {
 public:
  SocketListener(posix::BoundPipeSocket bound, std::string name, posix::PeerPolicy policy, PipeConfig config)
      : bound_(std::move(bound)),
        name_(std::move(name)),
        policy_(std::move(policy)),
        config_(std::move(config)) {}
  ~SocketListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(ListenerClosedError());
    for (;;) {
      // The listening socket is non-blocking, so an empty queue gives EAGAIN instead of blocking
      // where Close could not interrupt. Linux does not pass that mode on to the accepted socket.
      UniqueFd accepted(::accept4(bound_.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) {
        // ECONNABORTED concerns one client that left early, not the listener, so accepting goes
        // on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("accept " + name_, errno));
        // The empty deadline means no limit. The continue in the default case belongs to the
        // enclosing for loop and leads back to accept4.
        switch (gate_.Wait(IoGate::kRead, bound_.socket.Get(), POLLIN, Deadline{})) {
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
      // The kernel recorded these credentials when the peer connected, so they do not depend on
      // anything it sends. A failed lookup counts as a refusal.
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
    // Runs after waiting Accepts have left. Release removes the socket file before it drops the
    // lock, so the next holder of the name does not lose its own file.
    bound_.Release();
    return Ok();
  }

  PipeAddress Addr() const override { return {name_}; }

 private:
  // A size of 0 leaves the system default in place; negative sizes were turned away in CreatePipe.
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

  posix::BoundPipeSocket bound_;
  std::string name_;
  posix::PeerPolicy policy_;
  PipeConfig config_;
  IoGate gate_;
};

class UnixServerPipe final : public ServerPipe {
 public:
  // Settings are validated before SocketPathForPipe, which may create the directory, and
  // BindPipeSocket, which takes the name; a bad descriptor or size therefore leaves nothing behind
  // on disk. Null settings mean a default PipeConfig.
  Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig* settings) override {
    PipeConfig config = settings ? *settings : PipeConfig{};
    auto policy = posix::PolicyFromSddl(config.SecurityDescriptor, ::geteuid());
    if (!policy) return Fail(policy.error());
    if (config.InputBufferSize < 0 || config.OutputBufferSize < 0) return Fail(OpenError(name, EINVAL));
    auto path = posix::SocketPathForPipe(name, /*for_listener=*/true);
    if (!path) return Fail(path.error());

    auto bound = posix::BindPipeSocket(name, *path);
    if (!bound) return Fail(bound.error());
    return std::unique_ptr<Listener>(
        std::make_unique<SocketListener>(std::move(*bound), std::string(name), std::move(*policy), config));
  }
};

class UnixClientPipe final : public ClientPipe {
 public:
  // Makes one attempt: a missing pipe fails at once, and the time-out just limits the wait for a
  // full queue. Without a time-out that wait is open-ended.
  Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                         std::optional<std::chrono::nanoseconds> timeout) override {
    auto path = posix::SocketPathForPipe(name, /*for_listener=*/false);
    if (!path) return Fail(path.error());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return Fail(OpenError(name, errno));
    if (timeout) {
      // A connect to a listener whose queue is full waits at most the send time-out.
      auto left = std::max(*timeout, std::chrono::nanoseconds(std::chrono::microseconds(1)));
      // 2.5 s becomes tv_sec 2 and tv_usec 500000. The lower bound of 1 µs above matters because
      // an all-zero timeval would mean no limit, so a zero or negative time-out would wait
      // forever. Later sends use MSG_DONTWAIT and are not affected by this option.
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
    // An interrupted connect is retried just without a time-out; with one, each retry would start
    // the full limit again, so EINTR is reported as a time-out below.
    do connected = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR && !timeout);
    if (connected != 0) {
      if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) return Fail(TimeoutError());
      return Fail(OpenError(name, errno));
    }
    // Dialled connections are not in message mode, so CloseWrite fails on them.
    return std::unique_ptr<Conn>(std::make_unique<SocketConn>(std::move(socket), std::string(name), false));
  }
};

}  // namespace

namespace posix {

// The local static is built on the first call, even with several threads racing, and callers share
// that one object, which has no state of its own.
ServerPipe& SocketPipeServer() {
  static UnixServerPipe server;
  return server;
}

ClientPipe& SocketPipeClient() {
  static UnixClientPipe client;
  return client;
}

}  // namespace posix

}  // namespace quillon::transport
