// The pipe surface for systems whose kernel32 cannot cancel a single I/O request: overlapped I/O
// completed through one event object per operation, waited for by the thread that issued it. A
// waiter that must stop (its deadline passed, its connection or listener closes) cancels its own
// thread's requests on the handle and waits for the request to end, so no system write lands in a
// buffer that has been given back.
//
// The settings are ignored: pipes are byte streams with 512-byte buffers and the default security.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/stream.h"
#include "transport/pipe_errors.h"
#include "transport/windows/pipe_implementations.h"
#include "transport/windows/win32_support.h"

namespace quillon::transport::windows {
namespace {

using fallback::DialTimedOutError;
using fallback::InvalidPipeAddressError;
using fallback::IoTimedOutError;
using fallback::kDialRetryInterval;
using fallback::PipeClosedError;

constexpr DWORD kBufferBytes = 512;

// The operations running on one handle, so that closing can wake them and wait for them.
class PendingOperations {
 public:
  bool Begin() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++in_flight_;
    return true;
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  }
  // Lets StartClosing wake a waiter by signalling its event; false when closing has begun.
  bool Watch(HANDLE event) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    events_.insert(event);
    return true;
  }
  void Unwatch(HANDLE event) {
    std::lock_guard lock(mutex_);
    events_.erase(event);
  }
  bool Closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }
  // Sets closing and wakes every waiter; false when it was set already.
  bool StartClosing() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    closing_ = true;
    for (HANDLE event : events_) ::SetEvent(event);
    return true;
  }
  void AwaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }
  // The closer has let go of the handle; a second closer waits for that.
  void MarkReleased() {
    std::lock_guard lock(mutex_);
    released_ = true;
    idle_.notify_all();
  }
  void AwaitReleased() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return released_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closing_ = false;
  bool released_ = false;
  int in_flight_ = 0;
  std::set<HANDLE> events_;
};

enum class Ending { kCompleted, kTimedOut, kClosing };

struct Outcome {
  Ending ending = Ending::kCompleted;
  DWORD bytes = 0;
  DWORD error = 0;
};

// Issues one overlapped operation with `issue(overlapped, &bytes)` and waits for it, for `limit`
// (none: without limit) or until `operations` starts closing.
template <typename Issue>
Outcome RunWithEvent(HANDLE handle, PendingOperations& operations,
                     std::optional<std::chrono::steady_clock::time_point> limit, Issue issue) {
  // Manual reset, initially signalled; issuing the operation resets it.
  UniqueHandle event(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  if (!event) return {Ending::kCompleted, 0, ::GetLastError()};
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  DWORD bytes = 0;
  if (issue(&overlapped, &bytes)) return {Ending::kCompleted, bytes, 0};
  DWORD error = ::GetLastError();
  if (error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE) return {Ending::kCompleted, 0, error};

  Ending ending = Ending::kCompleted;
  if (!operations.Watch(event.Get())) {
    ending = Ending::kClosing;
  } else {
    DWORD wait = INFINITE;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - std::chrono::steady_clock::now());
      wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    }
    DWORD waited = ::WaitForSingleObject(event.Get(), wait);
    operations.Unwatch(event.Get());
    if (::GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) return {Ending::kCompleted, bytes, 0};
    error = ::GetLastError();
    if (error != ERROR_IO_INCOMPLETE) return {Ending::kCompleted, bytes, error};
    ending = waited == WAIT_TIMEOUT && !operations.Closing() ? Ending::kTimedOut : Ending::kClosing;
  }
  // Still running: cancel this thread's request and wait until the system has let go of it.
  ::ResetEvent(event.Get());
  ::CancelIo(handle);
  if (::GetOverlappedResult(handle, &overlapped, &bytes, TRUE)) return {Ending::kCompleted, bytes, 0};
  error = ::GetLastError();
  if (error != ERROR_OPERATION_ABORTED) return {Ending::kCompleted, bytes, error};
  return {ending, 0, error};
}

Error ConnectionClosedError() {
  return PipeClosedError().WithDetail(std::make_shared<FileClosingDetail>());
}

class FallbackConn final : public Conn {
 public:
  FallbackConn(UniqueHandle handle, std::string name) : handle_(std::move(handle)), name_(std::move(name)) {}
  ~FallbackConn() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (!operations_.Begin()) return Fail(ConnectionClosedError());
    Counted counted{operations_};
    if (buffer.empty()) return 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    Outcome outcome = RunWithEvent(handle_.Get(), operations_, LimitOf(read_deadline_),
                                   [&](OVERLAPPED* overlapped, DWORD* bytes) {
                                     return ::ReadFile(handle_.Get(), buffer.data(), size, bytes, overlapped);
                                   });
    if (auto failed = Failure(outcome)) return Fail(*failed);
    if (outcome.error == ERROR_BROKEN_PIPE || (outcome.error == 0 && outcome.bytes == 0)) {
      return Fail(protocol::EndOfStream());
    }
    if (outcome.error != 0) return Fail(Error::Wrap("read " + name_, WindowsError(outcome.error)));
    return static_cast<std::size_t>(outcome.bytes);
  }

  Status Write(std::string_view bytes) override {
    if (!operations_.Begin()) return Fail(ConnectionClosedError());
    Counted counted{operations_};
    const auto limit = LimitOf(write_deadline_);
    while (!bytes.empty()) {
      std::string_view chunk = bytes.substr(0, std::min<std::size_t>(bytes.size(), 1u << 30));
      Outcome outcome =
          RunWithEvent(handle_.Get(), operations_, limit, [&](OVERLAPPED* overlapped, DWORD* count) {
            return ::WriteFile(handle_.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), count, overlapped);
          });
      if (auto failed = Failure(outcome)) return Fail(*failed);
      if (outcome.error != 0) return Fail(Error::Wrap("write " + name_, WindowsError(outcome.error)));
      if (outcome.bytes == 0) return Fail(Error::Wrap("write " + name_, WindowsError(ERROR_NO_DATA)));
      bytes.remove_prefix(outcome.bytes);
    }
    return Ok();
  }

  Status Close() override {
    if (!operations_.StartClosing()) {
      operations_.AwaitReleased();
      return Ok();
    }
    operations_.AwaitIdle();
    handle_.Reset();
    operations_.MarkReleased();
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
  struct Counted {
    PendingOperations& operations;
    ~Counted() { operations.End(); }
  };

  static std::optional<std::chrono::steady_clock::time_point> LimitOf(const std::atomic<Deadline>& deadline) {
    Deadline value = deadline.load();
    if (value == Deadline{}) return std::nullopt;
    return value;
  }

  std::optional<Error> Failure(const Outcome& outcome) const {
    switch (outcome.ending) {
      case Ending::kTimedOut:
        return IoTimedOutError(name_);
      case Ending::kClosing:
        return ConnectionClosedError();
      default:
        return std::nullopt;
    }
  }

  UniqueHandle handle_;
  std::string name_;
  PendingOperations operations_;
  std::atomic<Deadline> read_deadline_{Deadline{}};
  std::atomic<Deadline> write_deadline_{Deadline{}};
};

// Creates one byte-type instance with the default security; the first fails when the name exists.
Result<UniqueHandle> CreateInstance(const std::wstring& name, bool first) {
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  UniqueHandle handle(::CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, nullptr));
  if (!handle) return Fail(Error("", ::GetLastError()));
  return handle;
}

Error InstanceError(std::string_view name, const Error& error, bool first) {
  DWORD code = error.SystemCode().value_or(ERROR_GEN_FAILURE);
  if (code == ERROR_INVALID_NAME) return InvalidPipeAddressError(name);
  if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)) return NameInUseError(name, code);
  return OpenError(name, code);
}

class FallbackListener final : public Listener {
 public:
  FallbackListener(UniqueHandle first, std::string name)
      : first_(std::move(first)), name_(std::move(name)), wide_name_(Utf8ToWide(name_)) {}
  ~FallbackListener() override { (void)Close(); }

  // Accepts clients until one is still there: a client that connected and left before its instance
  // was accepted is skipped.
  Result<std::unique_ptr<Conn>> Accept() override {
    if (!operations_.Begin()) {
      return Fail(Error::Wrap("accept " + name_, Error("invalid argument", ERROR_INVALID_PARAMETER))
                      .WithDetail(std::make_shared<ListenerClosedDetail>()));
    }
    struct Counted {
      PendingOperations& operations;
      ~Counted() { operations.End(); }
    } counted{operations_};
    std::lock_guard serial(accepting_);  // one accept at a time
    for (;;) {
      UniqueHandle instance;
      {
        std::lock_guard lock(mutex_);
        instance = std::move(first_);
      }
      if (!instance) {
        auto created = CreateInstance(wide_name_, false);
        if (!created) return Fail(InstanceError(name_, created.error(), false));
        instance = std::move(*created);
      }
      Outcome outcome = RunWithEvent(instance.Get(), operations_, std::nullopt,
                                     [&](OVERLAPPED* overlapped, DWORD*) {
                                       return ::ConnectNamedPipe(instance.Get(), overlapped);
                                     });
      if (outcome.ending == Ending::kClosing) {
        return Fail(PipeClosedError().WithDetail(std::make_shared<ListenerClosedDetail>()));
      }
      if (outcome.error == ERROR_NO_DATA) continue;
      if (outcome.error != 0 && outcome.error != ERROR_PIPE_CONNECTED) {
        return Fail(Error::Wrap("accept " + name_, WindowsError(outcome.error)));
      }
      return std::unique_ptr<Conn>(std::make_unique<FallbackConn>(std::move(instance), name_));
    }
  }

  Status Close() override {
    if (!operations_.StartClosing()) {
      operations_.AwaitReleased();
      return Ok();
    }
    operations_.AwaitIdle();
    {
      std::lock_guard lock(mutex_);
      if (first_) ::DisconnectNamedPipe(first_.Get());
      first_.Reset();
    }
    operations_.MarkReleased();
    return Ok();
  }

  PipeAddress Addr() const override { return {name_}; }

 private:
  std::mutex mutex_;
  std::mutex accepting_;
  UniqueHandle first_;  // the first instance, until the first accept takes it
  const std::string name_;
  const std::wstring wide_name_;
  PendingOperations operations_;
};

class FallbackServer final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig*) override {
    if (!PipeBaseName(name)) return Fail(InvalidPipeAddressError(name));
    const std::wstring wide = Utf8ToWide(name);
    if (PipeNameServed(wide)) return Fail(NameInUseError(name, ERROR_PIPE_BUSY));
    auto first = CreateInstance(wide, true);
    if (!first) return Fail(InstanceError(name, first.error(), true));
    return std::unique_ptr<Listener>(std::make_unique<FallbackListener>(std::move(*first), std::string(name)));
  }
};

class FallbackClient final : public ClientPipe {
 public:
  // Retries a pipe that is missing or busy every 100 ms until the limit; without one it keeps trying.
  Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                         std::optional<std::chrono::nanoseconds> timeout) override {
    if (!PipeBaseName(name)) return Fail(InvalidPipeAddressError(name));
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> limit;
    if (timeout) limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
    const std::wstring wide = Utf8ToWide(name);
    for (;;) {
      if (limit && Clock::now() >= *limit) return Fail(DialTimedOutError(name));
      DWORD error = 0;
      if (!::WaitNamedPipeW(wide.c_str(), limit ? MillisecondsUntil(*limit) : 1000)) error = ::GetLastError();
      // A pipe whose only instance is still being given up by a client that left fails the wait with
      // other errors as well; opening it tells what holds.
      if (error != ERROR_SEM_TIMEOUT && error != ERROR_BAD_PATHNAME && error != ERROR_INVALID_NAME &&
          error != ERROR_FILE_NOT_FOUND) {
        UniqueHandle handle(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr));
        if (handle) return std::unique_ptr<Conn>(std::make_unique<FallbackConn>(std::move(handle), std::string(name)));
        error = ::GetLastError();
      }
      switch (error) {
        case ERROR_SEM_TIMEOUT:
          if (limit) return Fail(DialTimedOutError(name));
          continue;
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
          return Fail(InvalidPipeAddressError(name));
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PIPE_BUSY:
          break;
        default:
          return Fail(OpenError(name, error));
      }
      // Not there yet, or taken: try again shortly, and once more just before the limit.
      Clock::duration pause = kDialRetryInterval;
      if (limit) {
        auto left = *limit - Clock::now();
        if (left <= kDialRetryInterval) {
          pause = std::max<Clock::duration>(left - std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        }
      }
      std::this_thread::sleep_for(pause);
    }
  }
};

}  // namespace

ServerPipe& FallbackPipeServer() {
  static FallbackServer server;
  return server;
}

ClientPipe& FallbackPipeClient() {
  static FallbackClient client;
  return client;
}

}  // namespace quillon::transport::windows
