// Local pipes between the plugin and the agent: a listener that yields connections, a dial operation,
// and the connection, a full-duplex byte stream with deadlines.
//
// Pipes are named in the Windows form "\\.\pipe\<Name>"; a name of another form, or whose <Name> is
// empty, starts with "." or holds "/", "\" or NUL, fails with "open <name>: invalid pipe name" on every
// system. The texts of every error below are the same on every system.
//
// On Windows (windows/) these are named pipes: overlapped I/O completed through one I/O completion
// port per process, whose task the process joins at exit; deadlines and Close cancel single requests
// (CancelIoEx). The first instance of a listener holds the name ("open <name>: address already in
// use" while any process serves it) and never carries a connection; every Accept connects a fresh
// instance, served one after another by the listener's task. PipeConfig.SecurityDescriptor is SDDL
// converted by the system ("convert <sddl>: <system text>" when it cannot be); MessageMode makes
// message-type pipes, whose CloseWrite sends an empty message that the peer reads as the end of the
// stream. A pipe with buffer sizes 0 completes a write once the peer has read it. Dialling a missing
// pipe fails at once with "open <name>: no such file or directory"; while every instance is busy it
// waits up to its time-out, then fails with "i/o timeout".
//
// On other systems (posix/) a pipe is a Unix-domain stream socket "<Name>" in one private pipe
// directory:
//   - the directory is $QUILLON_PIPE_DIR, else $XDG_RUNTIME_DIR/quillon, else /tmp/quillon-<uid>;
//     it is created owner-only (0700) and refused when it is a symbolic link, belongs to another user
//     or is open to group or others (dialling also accepts a directory of the superuser);
//   - one listener per name: a lock beside the socket is held for the listener's life, so a second
//     listener fails with "open <name>: address already in use", as does a socket at the path that
//     another program listens on (connecting to it gets an answer; it is left intact); a socket left
//     by a dead process is replaced;
//   - security descriptors: without one a pipe admits its owner and the superuser; "D:P(A;OICI;GA;;;SY)"
//     admits only the superuser (the system account). Allow entries for SY and BA map to uid 0, OW and
//     CO to the owner; any other descriptor fails with "convert <sddl>: <reason>". Every accepted
//     connection is checked against the peer's credentials and refused connections are closed unseen.
//
// A second implementation stands in for systems that cannot cancel a single I/O request; the getters
// below hand it out when kernel32 lacks CancelIoEx or QUILLON_PIPE_FALLBACK=1 (posix/fallback_pipe.h
// describes it; on Windows it completes each operation through an event of its own, and a waiter that
// must stop cancels its own request and waits for it to end). On Linux it keeps the pipe directory,
// the name checks, the one-listener-per-name lock and the peer check; everywhere it ignores
// PipeConfig: the security descriptor has no effect (every pipe admits its owner and the superuser),
// buffers are fixed and small, connections are byte streams. Its errors carry a PipeErrorDetail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/stream.h"
#include "support/error.h"

namespace quillon::transport {

struct PipeConfig {
  // SDDL text; empty = the default security for a new pipe (owner only).
  std::string SecurityDescriptor;
  // Message-type pipe: connections support CloseWrite. (Message boundaries are not kept here.)
  bool MessageMode = false;
  // Bytes to reserve for the input and output buffers; 0 = system default.
  std::int32_t InputBufferSize = 0;
  std::int32_t OutputBufferSize = 0;
};

inline constexpr std::string_view kErrTimeout = "i/o timeout";
inline constexpr std::string_view kErrFileClosing = "file has already been closed";
inline constexpr std::string_view kErrListenerClosed = "use of closed network connection";
inline constexpr std::string_view kErrPipeWriteClosed = "pipe has been closed for write";

// A deadline passed: the error reports itself as a time-out and as temporary.
class TimeoutDetail final : public ErrorDetail {
 public:
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
};
// I/O on a connection that is being closed or is closed.
class FileClosingDetail final : public ErrorDetail {};
// Accept on a closed listener.
class ListenerClosedDetail final : public ErrorDetail {};
// An SDDL text that cannot be converted.
class SddlConversionDetail final : public ErrorDetail {
 public:
  SddlConversionDetail(std::string sddl, std::string reason)
      : Sddl(std::move(sddl)), Err(std::move(reason)) {}
  std::string Sddl;
  std::string Err;
};

// An error of the fallback implementation: its text, and whether it is a time-out (never temporary).
class PipeErrorDetail final : public ErrorDetail {
 public:
  explicit PipeErrorDetail(bool timeout) : timeout_(timeout) {}
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return false; }

 private:
  bool timeout_;
};

Error TimeoutError();
// True for "i/o timeout" and for the fallback's time-outs.
bool IsTimeout(const Error& error);
bool IsFileClosing(const Error& error);
bool IsListenerClosed(const Error& error);

// A pipe name as an address.
struct PipeAddress {
  std::string Name;
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return Name; }
};

// A point in time for deadlines; the zero value means none.
using Deadline = std::chrono::steady_clock::time_point;

class Conn : public protocol::Reader, public protocol::Writer {
 public:
  // Reads at least one byte; the peer's close is the end-of-stream condition.
  Result<std::size_t> Read(std::span<char> buffer) override = 0;
  // Writes all of `bytes`.
  Status Write(std::string_view bytes) override = 0;
  // Wakes pending reads and writes ("file has already been closed"), waits for them and releases the
  // connection. Always succeeds; a second call does nothing.
  virtual Status Close() = 0;
  // A pending operation fails with "i/o timeout" when its deadline passes; later ones fail at once
  // until the deadline is moved or cleared (zero).
  virtual void SetDeadline(Deadline deadline) = 0;
  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  // The peer then reads the end of the stream; writes fail with "pipe has been closed for write".
  // Only on message-mode connections.
  virtual Status CloseWrite() = 0;
  virtual PipeAddress LocalAddr() const = 0;
  virtual PipeAddress RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a client has connected; after or during Close fails with
  // "use of closed network connection".
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops the listener and releases the name. Always succeeds.
  virtual Status Close() = 0;
  virtual PipeAddress Addr() const = 0;
};

class ServerPipe {
 public:
  virtual ~ServerPipe() = default;
  // Takes the name; `settings` may be null (all defaults).
  virtual Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig* settings) = 0;
};

class ClientPipe {
 public:
  virtual ~ClientPipe() = default;
  // Connects to the named pipe. Fails at once when it does not exist; while the listener cannot take
  // the connection, waits up to `timeout` (no limit when absent), then fails with "i/o timeout".
  virtual Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                                 std::optional<std::chrono::nanoseconds> timeout) = 0;
};

ServerPipe& GetPipeServer();
ClientPipe& GetPipeClient();

// For messages about a pipe: " (pipe folder <directory>)" where pipes are sockets in the pipe
// directory, empty on Windows, whose pipes live in no folder one could look into.
std::string PipeFolderNote();

}  // namespace quillon::transport
