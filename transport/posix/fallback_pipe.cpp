/*
 * Serves and dials pipes over Unix-domain stream sockets. Listen binds a socket and gives it to a
 * PipeListener, whose Accept turns admitted peers into PipeConns; DialTimeout repeats DialOnce
 * until it connects, fails for good or runs out of time, and also ends in a PipeConn. Reads,
 * writes and accepts try the system call first and wait in the object's IoGate only when it would
 * block. Each holds an Operation on that gate while it runs, and Close relies on this: it turns
 * new operations away, waits for the running ones and only then gives up the descriptor.
 */
#include "transport/posix/fallback_pipe.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "protocol/stream.h"
#include "transport/posix/pipe_implementations.h"
#include "transport/posix/pipe_names.h"
#include "transport/posix/socket_io.h"

namespace quillon::transport {
namespace fallback {

using posix::IoGate;
using posix::Operation;
using posix::Passed;
using posix::UniqueFd;

namespace {

// The fixed buffers of a fallback connection.
void ApplyFixedBuffers(int fd) {
  // Accepted and dialled sockets both pass through here, so each end sets its own two buffers.
  int size = kFallbackBufferBytes;
  // Best effort: a kernel that keeps its own sizes still moves the bytes.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Owns one connected socket. Reads and writes use separate gate directions and separate deadlines,
// so a waiting read does not hold up a write.
class PipeConn final : public Conn {
 public:
  PipeConn(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  ~PipeConn() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    // Held until the function returns, so that Close cannot release the descriptor while recv or
    // the wait still uses it.
    Operation operation(gate_);
    if (!operation.Started()) return Fail(ClosedError());
    // Must come before recv: a count of 0 for an empty buffer would be taken for the end of the
    // stream below.
    if (buffer.empty()) return 0;
    // Read once: a deadline set while this read waits does not concern it.
    const Deadline deadline = read_deadline_.load();
    // The deadline is looked at only when recv would block, so bytes that have already arrived are
    // delivered even after it has passed.
    for (;;) {
      ssize_t count = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (count > 0) return static_cast<std::size_t>(count);
      // A peer that closes with unread data causes ECONNRESET instead of a count of 0; both are
      // reported as the end of the stream.
      if (count == 0 || errno == ECONNRESET || errno == EPIPE) return Fail(protocol::EndOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read " + name_, errno));
      if (auto waited = Await(IoGate::kRead, POLLIN, deadline); !waited) return Fail(waited.error());
    }
  }

  Status Write(std::string_view bytes) override {
    Operation operation(gate_);
    if (!operation.Started()) return Fail(ClosedError());
    // One deadline covers the whole write, however many sends it takes. When it passes midway, the
    // bytes already sent stay sent and the error does not say how many they were.
    const Deadline deadline = write_deadline_.load();
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a departed peer into EPIPE; without it SIGPIPE would by
      // default end the process. The kernel may take only part: if it takes 4 of 10 bytes, the
      // next round sends the other 6.
      ssize_t count = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(ErrnoError("write " + name_, errno));
      }
      if (auto waited = Await(IoGate::kWrite, POLLOUT, deadline); !waited) return Fail(waited.error());
    }
    return Ok();
  }

  Status Close() override {
    // Only the call that starts the closing goes on to release the descriptor. It must wait for
    // idle first, because the kernel may give a closed descriptor's number to another file, which
    // a read still running would then use.
    if (!gate_.StartClosing()) return Ok();
    gate_.AwaitIdle();
    fd_.Reset();
    return Ok();
  }

  // Deadlines are only stored: they concern operations that start afterwards.
  void SetDeadline(Deadline deadline) override {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  void SetReadDeadline(Deadline deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) override { write_deadline_ = deadline; }

  Status CloseWrite() override { return Fail("close write: not a message-mode pipe"); }

  PipeAddress LocalAddr() const override { return {name_}; }
  PipeAddress RemoteAddr() const override { return {name_}; }

 private:
  // Keeps the fallback's own text, while the added detail makes IsFileClosing recognise the error.
  static Error ClosedError() { return PipeClosedError().WithDetail(std::make_shared<FileClosingDetail>()); }

  // Waits until the socket is ready, the connection closes or `deadline` passes. An operation that
  // would have to wait past its deadline times out, also when the deadline passed before it started.
  Status Await(IoGate::Direction direction, short events, Deadline deadline) {
    if (Passed(deadline)) return Fail(IoTimedOutError(name_));
    switch (gate_.Wait(direction, fd_.Get(), events, deadline)) {
      case IoGate::Woken::kClosing:
        return Fail(ClosedError());
      case IoGate::Woken::kError:
        return Fail(ErrnoError("wait " + name_, errno));
      // Any other wake sends the caller back to its system call. If the deadline has passed by
      // then, bytes that came at the last moment still count, and a call that would still block
      // ends in the time-out check above.
      default:
        return Ok();
    }
  }

  UniqueFd fd_;
  std::string name_;
  IoGate gate_;
  // Atomic because a deadline may be set from one thread while another starts an operation; the
  // zero value means no deadline.
  std::atomic<Deadline> read_deadline_{Deadline{}};
  std::atomic<Deadline> write_deadline_{Deadline{}};
};

// Owns the bound socket and the name. Accepted connections have their own descriptor and a copy of
// the name, so they outlive the listener's Close.
class PipeListener final : public Listener {
 public:
  PipeListener(posix::BoundPipeSocket bound, std::string name, posix::PeerPolicy policy)
      : bound_(std::move(bound)), name_(std::move(name)), policy_(std::move(policy)) {}
  ~PipeListener() override { (void)Close(); }

  // Accepts connections until one is from an admitted peer that has not already gone away.
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      // Each round starts a new Operation, so a Close that comes between two skipped peers ends
      // the loop with an error.
      auto accepted = AcceptPipe();
      if (!accepted) return Fail(accepted.error());
      if (*accepted) return std::unique_ptr<Conn>(std::make_unique<PipeConn>(std::move(*accepted), name_));
    }
  }

  Status Close() override {
    if (!gate_.StartClosing()) return Ok();
    gate_.AwaitIdle();
    // Released only after the last Accept has left the gate, since AcceptPipe uses this socket
    // throughout.
    bound_.Release();
    return Ok();
  }

  PipeAddress Addr() const override { return {name_}; }

 private:
  // One connection, or an empty descriptor for a connection that is skipped: a peer the pipe does not
  // admit (closed unseen) or one that connected and left without a byte.
  Result<UniqueFd> AcceptPipe() {
    Operation operation(gate_);
    if (!operation.Started()) {
      // Accept after Close reports EINVAL, while an Accept that Close interrupts reports the
      // closed pipe. The texts differ, but both carry ListenerClosedDetail, so IsListenerClosed is
      // true for either.
      return Fail(ErrnoError("accept " + name_, EINVAL).WithDetail(std::make_shared<ListenerClosedDetail>()));
    }
    for (;;) {
      // The accepted socket stays in blocking mode; PipeConn passes MSG_DONTWAIT with each call
      // instead.
      UniqueFd accepted(::accept4(bound_.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        // The kernel supplies the peer's uid, not the peer itself. If it cannot be read, the
        // connection is treated as refused.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            !policy_.Allows(peer.uid)) {
          return UniqueFd();
        }
        char first;
        // Peeking leaves the byte for the first Read, and MSG_DONTWAIT keeps a silent client from
        // holding up Accept. Such a client gives EAGAIN and is accepted; one that sent data and
        // then left gives 1 and is accepted too, so its data can still be read.
        ssize_t peeked = ::recv(accepted.Get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno == ECONNRESET)) return UniqueFd();
        ApplyFixedBuffers(accepted.Get());
        return accepted;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("accept " + name_, errno));
      // There is no deadline here: Accept waits until a connection arrives, Close is called or the
      // wait fails.
      switch (gate_.Wait(IoGate::kRead, bound_.socket.Get(), POLLIN, Deadline{})) {
        case IoGate::Woken::kClosing:
          return Fail(PipeClosedError().WithDetail(std::make_shared<ListenerClosedDetail>()));
        case IoGate::Woken::kError:
          return Fail(ErrnoError("accept " + name_, errno));
        default:
          continue;
      }
    }
  }

  posix::BoundPipeSocket bound_;
  std::string name_;
  posix::PeerPolicy policy_;
  IoGate gate_;
};

// Only kMissing makes DialTimeout try again; the other outcomes end the dial.
enum class DialOutcome { kConnected, kMissing, kTimedOut, kFailed };

// `fd` is filled only for kConnected and `error` only for kFailed; DialTimeout reads each in that
// case alone.
struct DialAttempt {
  DialOutcome outcome;
  UniqueFd fd;
  std::optional<Error> error;
};

// One attempt to reach the pipe at `path`. While every slot of the listener is busy it waits up to
// `wait` (no limit when absent) for room.
DialAttempt DialOnce(std::string_view name, const std::string& path,
                     std::optional<std::chrono::nanoseconds> wait) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {DialOutcome::kFailed, {}, posix::OpenError(name, errno)};
  if (wait) {
    // A zero timeval means no limit, and a rest under one microsecond would be cut down to zero,
    // hence the floor of 1 ms. A wait of 1.5 s becomes tv_sec 1 and tv_usec 500000.
    auto left = std::max(*wait, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(left % std::chrono::seconds(1)).count());
    // The send time-out also bounds connect while the listener's queue is full. It has no effect
    // on later writes, which never block in send.
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      return {DialOutcome::kFailed, {}, posix::OpenError(name, errno)};
    }
  }
  sockaddr_un address = posix::SocketAddress(path);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    switch (errno) {
      case ENOENT:        // no socket yet
      case ECONNREFUSED:  // a socket nobody listens on any more
      // An interrupted connect is handled like a missing pipe: the next attempt starts with a new
      // socket.
      case EINTR:
        return {DialOutcome::kMissing, {}, std::nullopt};
      case EAGAIN:  // still busy when the wait ran out
      case EINPROGRESS:
        return {DialOutcome::kTimedOut, {}, std::nullopt};
      default:
        return {DialOutcome::kFailed, {}, posix::OpenError(name, errno)};
    }
  }
  ApplyFixedBuffers(fd.Get());
  return {DialOutcome::kConnected, std::move(fd), std::nullopt};
}

class FallbackServer final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig*) override {
    return Listen(name);
  }
};

class FallbackClient final : public ClientPipe {
 public:
  Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                         std::optional<std::chrono::nanoseconds> timeout) override {
    return DialTimeout(name, timeout);
  }
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view name) {
  if (!posix::PipeBaseName(name)) return Fail(InvalidPipeAddressError(name));
  auto policy = posix::PolicyFromSddl("", ::geteuid());
  if (!policy) return Fail(policy.error());
  auto path = posix::SocketPathForPipe(name, /*for_listener=*/true);
  if (!path) return Fail(path.error());
  // Binding comes last, so a failure in an earlier step leaves no name taken. From here on the
  // bound socket belongs to the listener.
  auto bound = posix::BindPipeSocket(name, *path);
  if (!bound) return Fail(bound.error());
  return std::unique_ptr<Listener>(
      std::make_unique<PipeListener>(std::move(*bound), std::string(name), std::move(*policy)));
}

Result<std::unique_ptr<Conn>> DialTimeout(std::string_view name,
                                          std::optional<std::chrono::nanoseconds> timeout, Clock& clock) {
  if (!posix::PipeBaseName(name)) return Fail(InvalidPipeAddressError(name));
  std::optional<SystemTime> limit;
  // A fixed end point keeps retries from stretching the time-out; each round works out what is
  // left of it.
  if (timeout) limit = clock.Now() + *timeout;
  auto remaining = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (!limit) return std::nullopt;
    return *limit - clock.Now();
  };
  for (;;) {
    auto left = remaining();
    // A time-out of zero or less fails here, before any attempt is made.
    if (left && *left <= std::chrono::nanoseconds::zero()) return Fail(DialTimedOutError(name));
    // Looked up again in each round, because the pipe directory itself may appear while the dial
    // is waiting.
    auto path = posix::SocketPathForPipe(name, /*for_listener=*/false);
    if (path) {
      DialAttempt attempt = DialOnce(name, *path, left);
      switch (attempt.outcome) {
        case DialOutcome::kConnected:
          return std::unique_ptr<Conn>(std::make_unique<PipeConn>(std::move(attempt.fd), std::string(name)));
        case DialOutcome::kTimedOut:
          return Fail(DialTimedOutError(name));
        case DialOutcome::kFailed:
          return Fail(std::move(*attempt.error));
        case DialOutcome::kMissing:
          break;
      }
    } else if (path.error().FindSystemCode() != ENOENT) {
      // An unsafe or unusable pipe directory is not a pipe that may still appear.
      return Fail(path.error());
    }
    // The pipe is not there yet: try again shortly, and once more just before the limit.
    std::chrono::nanoseconds pause = kDialRetryInterval;
    // With a time-out of 250 ms and instant attempts, tries fall at 0, 100 and 200 ms. Then 50 ms
    // are left, so the pause is 49 ms and the last try comes at 249 ms. The floor of 1 ms carries
    // the loop past the limit, where it times out.
    if (auto now_left = remaining(); now_left && *now_left <= kDialRetryInterval) {
      pause = std::max<std::chrono::nanoseconds>(*now_left - std::chrono::milliseconds(1),
                                                 std::chrono::milliseconds(1));
    }
    clock.SleepFor(pause, nullptr);
  }
}

}  // namespace fallback

namespace posix {

ServerPipe& FallbackPipeServer() {
  // Created on the first call and shared by all callers; it holds no state, so concurrent use
  // needs no lock.
  static fallback::FallbackServer server;
  return server;
}

ClientPipe& FallbackPipeClient() {
  static fallback::FallbackClient client;
  return client;
}

}  // namespace posix
}  // namespace quillon::transport
