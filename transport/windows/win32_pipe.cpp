// Named pipes with overlapped I/O completed through one I/O completion port per process. A waiting
// operation sleeps on its file's condition variable until the completion task hands it its result,
// its deadline passes (it is then cancelled by request) or the file closes (every request on the
// handle is cancelled).
#include "transport/windows/win32_support.h"  // windows.h before sddl.h

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/stream.h"
#include "transport/pipe_errors.h"
#include "transport/windows/pipe_implementations.h"

namespace quillon::transport::windows {
namespace {

using CancelIoExFunction = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
using TimeBeginPeriodFunction = UINT(WINAPI*)(UINT);

// Looked up rather than imported: a kernel32 without it must still load this program, which then
// runs the fallback.
CancelIoExFunction CancelIoExOrNull() {
  static const auto function = reinterpret_cast<CancelIoExFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CancelIoEx")));
  return function;
}

void CancelRequest(HANDLE handle, OVERLAPPED* overlapped) {
  if (auto cancel = CancelIoExOrNull()) cancel(handle, overlapped);
}

// The mutex and condition variable of one file: completions, deadline changes and closing all
// announce themselves here.
struct FileSync {
  std::mutex mutex;
  std::condition_variable changed;
};

// One started read, write or connect. The overlapped record comes first, so the completion port's
// overlapped pointer is the operation.
struct IoOperation {
  OVERLAPPED overlapped{};
  FileSync* sync = nullptr;
  bool done = false;
  DWORD bytes = 0;
  DWORD error = 0;
};
static_assert(offsetof(IoOperation, overlapped) == 0);

constexpr ULONG_PTR kStopKey = 1;

// The process's completion port and the task that drains it. Made on first use; the task is joined
// when the process ends normally.
class CompletionPort {
 public:
  static Result<CompletionPort*> Instance() {
    static CompletionPort port;
    if (!port.handle_) return Fail(Error::Wrap("create I/O completion port", WindowsError(port.error_)));
    return &port;
  }

  HANDLE Get() const { return handle_.Get(); }

  ~CompletionPort() {
    if (!handle_) return;
    ::PostQueuedCompletionStatus(handle_.Get(), 0, kStopKey, nullptr);
    if (task_.joinable()) task_.join();
  }

 private:
  CompletionPort() {
    handle_.Reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF));
    if (!handle_) {
      error_ = ::GetLastError();
      return;
    }
    task_ = std::thread([this] { Drain(); });
  }

  void Drain() {
    // Waits with timers (deadlines, dial limits) are as fine as one millisecond for the process's life.
    if (HMODULE winmm = ::LoadLibraryW(L"winmm.dll")) {
      auto begin_period = reinterpret_cast<TimeBeginPeriodFunction>(
          reinterpret_cast<void*>(::GetProcAddress(winmm, "timeBeginPeriod")));
      if (begin_period != nullptr) begin_period(1);
    }
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(handle_.Get(), &bytes, &key, &overlapped, INFINITE);
      if (overlapped == nullptr) {
        if (ok && key == kStopKey) return;
        // Without the port no pipe I/O of this process can finish: nothing sensible goes on.
        DWORD error = ::GetLastError();
        std::fprintf(stderr, "pipe I/O completion port failed: %s\n", WindowsErrorText(error).c_str());
        std::fflush(stderr);
        ::ExitProcess(error != 0 ? error : 1);
      }
      auto* operation = reinterpret_cast<IoOperation*>(overlapped);
      // Notified under the lock: once it is released the waiter may return and free the operation.
      std::lock_guard lock(operation->sync->mutex);
      operation->bytes = bytes;
      operation->error = ok ? 0 : ::GetLastError();
      operation->done = true;
      operation->sync->changed.notify_all();
    }
  }

  UniqueHandle handle_;
  DWORD error_ = 0;
  std::thread task_;
};

// The outcome of one operation the system ran: a byte count and a Windows error number (0: none).
struct IoResult {
  DWORD bytes = 0;
  DWORD error = 0;
};

enum class Direction { kRead, kWrite, kNone };

// One open pipe handle doing overlapped I/O through the completion port. Closing cancels every
// request on the handle and waits until each started operation has ended.
class Win32File {
 public:
  static Result<std::unique_ptr<Win32File>> SetUp(UniqueHandle handle) {
    auto port = CompletionPort::Instance();
    if (!port) return Fail(port.error());
    if (::CreateIoCompletionPort(handle.Get(), (*port)->Get(), 0, 0) == nullptr) {
      return Fail(Error::Wrap("associate with completion port", WindowsError(::GetLastError())));
    }
    // Operations that finish at once are finished by their caller and never reach the port. A system
    // that cannot skip them delivers them through the port like the others.
    bool skips = ::SetFileCompletionNotificationModes(
                     handle.Get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
    return std::make_unique<Win32File>(std::move(handle), skips);
  }

  Win32File(UniqueHandle handle, bool skips_completion_on_success)
      : handle_(std::move(handle)), skips_on_success_(skips_completion_on_success) {}
  ~Win32File() { Close(); }

  HANDLE Handle() const { return handle_.Get(); }

  // Starts an operation with `issue(overlapped, &bytes)` (a system call that returns its BOOL) and
  // waits for its end, its deadline or closing.
  template <typename Issue>
  Result<IoResult> Run(Direction direction, Issue issue) {
    {
      std::lock_guard lock(sync_.mutex);
      if (closing_) return Fail(FileClosingError());
      ++in_flight_;
    }
    struct Counted {
      Win32File& file;
      ~Counted() { file.EndOperation(); }
    } counted{*this};
    if (direction != Direction::kNone && Passed(DeadlineOf(direction))) return Fail(TimeoutError());

    IoOperation operation;
    operation.sync = &sync_;
    DWORD bytes = 0;
    BOOL ok = issue(&operation.overlapped, &bytes);
    DWORD error = ok ? 0 : ::GetLastError();
    if ((ok && skips_on_success_) || (!ok && error != ERROR_IO_PENDING)) return IoResult{bytes, error};

    std::unique_lock lock(sync_.mutex);
    if (closing_) CancelRequest(handle_.Get(), &operation.overlapped);
    for (;;) {
      if (operation.done) {
        if (operation.error == ERROR_OPERATION_ABORTED && closing_) return Fail(FileClosingError());
        return IoResult{operation.bytes, operation.error};
      }
      Deadline deadline = direction == Direction::kNone ? Deadline{} : deadlines_[Index(direction)];
      if (Passed(deadline)) {
        CancelRequest(handle_.Get(), &operation.overlapped);
        sync_.changed.wait(lock, [&] { return operation.done; });
        if (operation.error == ERROR_OPERATION_ABORTED) return Fail(TimeoutError());
        return IoResult{operation.bytes, operation.error};
      }
      if (deadline == Deadline{}) {
        sync_.changed.wait(lock);
      } else {
        sync_.changed.wait_until(lock, deadline);
      }
    }
  }

  // Returns once the handle is released, also to a second caller while the first is closing.
  void Close() {
    {
      std::unique_lock lock(sync_.mutex);
      if (closing_) {
        idle_.wait(lock, [&] { return released_; });
        return;
      }
      closing_ = true;
    }
    // Operations issued before closing was set are cancelled here; later ones cancel themselves.
    CancelRequest(handle_.Get(), nullptr);
    std::unique_lock lock(sync_.mutex);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
    handle_.Reset();
    released_ = true;
    idle_.notify_all();
  }

  void SetDeadline(Direction direction, Deadline deadline) {
    std::lock_guard lock(sync_.mutex);
    deadlines_[Index(direction)] = deadline;
    sync_.changed.notify_all();
  }

 private:
  static std::size_t Index(Direction direction) { return direction == Direction::kRead ? 0 : 1; }
  static bool Passed(Deadline deadline) {
    return deadline != Deadline{} && std::chrono::steady_clock::now() >= deadline;
  }
  Deadline DeadlineOf(Direction direction) {
    std::lock_guard lock(sync_.mutex);
    return deadlines_[Index(direction)];
  }
  void EndOperation() {
    std::lock_guard lock(sync_.mutex);
    if (--in_flight_ == 0) idle_.notify_all();
  }

  UniqueHandle handle_;
  const bool skips_on_success_;
  FileSync sync_;
  std::condition_variable idle_;
  bool closing_ = false;
  bool released_ = false;
  int in_flight_ = 0;
  Deadline deadlines_[2] = {};
};

Error SystemError(std::string_view operation, std::string_view name, DWORD code) {
  return Error::Wrap(std::string(operation) + " " + std::string(name), WindowsError(code));
}

// A connection; on a message-type pipe it can close its write side.
class Win32Pipe final : public Conn {
 public:
  Win32Pipe(std::unique_ptr<Win32File> file, std::string name, bool message_mode)
      : file_(std::move(file)), name_(std::move(name)), message_mode_(message_mode) {}
  ~Win32Pipe() override { file_->Close(); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    if (message_mode_ && read_eof_) return Fail(protocol::EndOfStream());
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    auto result = file_->Run(Direction::kRead, [&](OVERLAPPED* overlapped, DWORD* bytes) {
      return ::ReadFile(file_->Handle(), buffer.data(), size, bytes, overlapped);
    });
    if (!result) return Fail(result.error());
    // The peer's close, and on a message pipe its empty message, end the stream.
    if (result->error == ERROR_BROKEN_PIPE || (result->error == 0 && result->bytes == 0)) {
      read_eof_ = true;
      return Fail(protocol::EndOfStream());
    }
    if (result->error != 0) return Fail(SystemError("read", name_, result->error));
    return static_cast<std::size_t>(result->bytes);
  }

  Status Write(std::string_view bytes) override {
    if (message_mode_ && write_closed_) return Fail(std::string(kErrPipeWriteClosed));
    while (!bytes.empty()) {
      auto written = WriteOnce(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1u << 30)));
      if (!written) return Fail(written.error());
      bytes.remove_prefix(*written);
    }
    return Ok();
  }

  Status Close() override {
    file_->Close();
    return Ok();
  }

  void SetDeadline(Deadline deadline) override {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  void SetReadDeadline(Deadline deadline) override { file_->SetDeadline(Direction::kRead, deadline); }
  void SetWriteDeadline(Deadline deadline) override { file_->SetDeadline(Direction::kWrite, deadline); }

  // Writes one empty message, which the peer reads as the end of the stream. The pipe keeps the
  // order of messages, so what was written before arrives first; nothing waits for the peer to read.
  Status CloseWrite() override {
    if (!message_mode_) return Fail("close write: not a message-mode pipe");
    if (write_closed_.exchange(true)) return Fail(std::string(kErrPipeWriteClosed));
    auto written = WriteOnce({});
    if (!written) return Fail(written.error());
    return Ok();
  }

  PipeAddress LocalAddr() const override { return {name_}; }
  PipeAddress RemoteAddr() const override { return {name_}; }

 private:
  Result<std::size_t> WriteOnce(std::string_view bytes) {
    auto result = file_->Run(Direction::kWrite, [&](OVERLAPPED* overlapped, DWORD* count) {
      return ::WriteFile(file_->Handle(), bytes.data(), static_cast<DWORD>(bytes.size()), count, overlapped);
    });
    if (!result) return Fail(result.error());
    if (result->error != 0) return Fail(SystemError("write", name_, result->error));
    if (result->bytes == 0 && !bytes.empty()) return Fail(SystemError("write", name_, ERROR_NO_DATA));
    return static_cast<std::size_t>(result->bytes);
  }

  std::unique_ptr<Win32File> file_;
  std::string name_;
  bool message_mode_;
  std::atomic<bool> read_eof_{false};
  std::atomic<bool> write_closed_{false};
};

// A pipe security descriptor in the system's self-relative form.
using DescriptorBytes = std::vector<char>;

Result<DescriptorBytes> DescriptorFromSddl(const std::string& sddl) {
  if (sddl.empty()) return DescriptorBytes{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Utf8ToWide(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Fail(SddlConversionError(sddl, WindowsErrorText(::GetLastError())));
  }
  UniqueLocal owned(descriptor);
  const DWORD length = ::GetSecurityDescriptorLength(descriptor);
  const char* begin = static_cast<const char*>(descriptor);
  return DescriptorBytes(begin, begin + length);
}

// Creates one instance of the pipe; the first one fails when the name exists already.
Result<UniqueHandle> CreateInstance(const std::wstring& name, const DescriptorBytes& descriptor,
                                    const PipeConfig& config, bool first) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  UniqueLocal block;
  if (!descriptor.empty()) {
    block = UniqueLocal(::LocalAlloc(LMEM_FIXED, descriptor.size()));
    if (block.Get() == nullptr) return Fail(WindowsError(::GetLastError()));
    std::memcpy(block.Get(), descriptor.data(), descriptor.size());
    attributes.lpSecurityDescriptor = block.Get();
  }
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD type = config.MessageMode ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
  auto create = [&](DWORD pipe_mode) {
    return UniqueHandle(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode | PIPE_READMODE_BYTE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES,
                                           static_cast<DWORD>(config.OutputBufferSize),
                                           static_cast<DWORD>(config.InputBufferSize), 0, &attributes));
  };
  UniqueHandle handle = create(type | PIPE_REJECT_REMOTE_CLIENTS);
  // Systems that do not know the flag refuse it; such pipes are created without it.
  if (!handle) handle = create(type);
  if (!handle) return Fail(Error("", ::GetLastError()));
  return handle;
}

Result<std::unique_ptr<Win32File>> NewInstanceFile(const std::wstring& name, const DescriptorBytes& descriptor,
                                              const PipeConfig& config, std::string_view pipe_name) {
  auto instance = CreateInstance(name, descriptor, config, false);
  if (!instance) {
    auto code = instance.error().SystemCode();
    return Fail(code ? OpenError(pipe_name, *code) : instance.error());
  }
  return Win32File::SetUp(std::move(*instance));
}

class Win32Listener final : public Listener {
 public:
  Win32Listener(UniqueHandle first, std::string name, DescriptorBytes descriptor, PipeConfig config)
      : first_(std::move(first)),
        name_(std::move(name)),
        wide_name_(Utf8ToWide(name_)),
        descriptor_(std::move(descriptor)),
        config_(std::move(config)) {
    task_ = std::thread([this] { Serve(); });
  }
  ~Win32Listener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    std::promise<Result<std::unique_ptr<Win32File>>> answer;
    auto answered = answer.get_future();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(ListenerClosedError());
      requests_.push_back(&answer);
      changed_.notify_all();
    }
    auto file = answered.get();
    if (!file) return Fail(file.error());
    return std::unique_ptr<Conn>(std::make_unique<Win32Pipe>(std::move(*file), name_, config_.MessageMode));
  }

  // Returns once the listener's task has ended, also to callers that come while another closes.
  Status Close() override {
    std::call_once(close_once_, [&] {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The pending connect ends with "file has already been closed"; the task turns it into the
        // listener's closing.
        if (connecting_ != nullptr) connecting_->Close();
        changed_.notify_all();
      }
      task_.join();
    });
    return Ok();
  }

  PipeAddress Addr() const override { return {name_}; }

 private:
  using Answer = std::promise<Result<std::unique_ptr<Win32File>>>;

  // Serves accept requests one after another, each with a fresh instance of the pipe.
  void Serve() {
    for (;;) {
      Answer* request;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !requests_.empty(); });
        if (closed_) break;
        request = requests_.front();
        requests_.pop_front();
      }
      auto file = NewInstanceFile(wide_name_, descriptor_, config_, name_);
      if (!file) {
        request->set_value(Fail(file.error()));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (closed_) {
          request->set_value(Fail(ListenerClosedError()));
          break;
        }
        connecting_ = file->get();
      }
      auto connected = Connect(**file);
      bool closed;
      {
        std::lock_guard lock(mutex_);
        connecting_ = nullptr;
        closed = closed_;
      }
      if (closed) {
        request->set_value(Fail(ListenerClosedError()));
        break;
      }
      if (!connected) {
        request->set_value(Fail(connected.error()));
        continue;
      }
      request->set_value(std::move(*file));
    }
    std::lock_guard lock(mutex_);
    for (Answer* request : requests_) request->set_value(Fail(ListenerClosedError()));
    requests_.clear();
    first_.Reset();
  }

  Status Connect(Win32File& file) {
    auto result = file.Run(Direction::kNone, [&](OVERLAPPED* overlapped, DWORD*) {
      return ::ConnectNamedPipe(file.Handle(), overlapped);
    });
    if (!result) return Fail(result.error());
    // A client that came between the instance's creation and this call is connected as well.
    if (result->error != 0 && result->error != ERROR_PIPE_CONNECTED) {
      return Fail(SystemError("accept", name_, result->error));
    }
    return Ok();
  }

  UniqueHandle first_;  // holds the name for the listener's life; never carries a connection
  const std::string name_;
  const std::wstring wide_name_;
  const DescriptorBytes descriptor_;
  const PipeConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer*> requests_;
  Win32File* connecting_ = nullptr;
  bool closed_ = false;
  std::once_flag close_once_;
  std::thread task_;
};

class CompletionPortServer final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(std::string_view name, const PipeConfig* settings) override {
    PipeConfig config = settings ? *settings : PipeConfig{};
    auto descriptor = DescriptorFromSddl(config.SecurityDescriptor);
    if (!descriptor) return Fail(descriptor.error());
    if (auto base = PipeBaseName(name); !base) return Fail(OpenPipeError(name, base.error()));
    if (config.InputBufferSize < 0 || config.OutputBufferSize < 0) {
      return Fail(OpenError(name, ERROR_INVALID_PARAMETER));
    }
    const std::wstring wide = Utf8ToWide(name);
    if (PipeNameServed(wide)) return Fail(NameInUseError(name, ERROR_PIPE_BUSY));
    auto first = CreateInstance(wide, *descriptor, config, true);
    if (!first) {
      DWORD code = first.error().SystemCode().value_or(ERROR_GEN_FAILURE);
      // The first instance cannot be made while any process serves the name.
      if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) return Fail(NameInUseError(name, code));
      return Fail(OpenError(name, code));
    }
    // Connect once and go: the first instance is then spent and clients reach the instances that
    // accepts make.
    UniqueHandle client(::CreateFileW(wide.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (!client) return Fail(OpenError(name, ::GetLastError()));
    client.Reset();
    return std::unique_ptr<Listener>(
        std::make_unique<Win32Listener>(std::move(*first), std::string(name), std::move(*descriptor), config));
  }
};

class CompletionPortClient final : public ClientPipe {
 public:
  Result<std::unique_ptr<Conn>> DialPipe(std::string_view name,
                                         std::optional<std::chrono::nanoseconds> timeout) override {
    if (auto base = PipeBaseName(name); !base) return Fail(OpenPipeError(name, base.error()));
    std::optional<std::chrono::steady_clock::time_point> limit;
    if (timeout) {
      limit = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    }
    const std::wstring wide = Utf8ToWide(name);
    UniqueHandle handle;
    for (;;) {
      handle.Reset(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
      if (handle) break;
      DWORD error = ::GetLastError();
      if (error != ERROR_PIPE_BUSY) return Fail(OpenError(name, error));
      // Every instance is busy: wait for one to become free, within the limit. Without a limit the
      // wait goes on in steps until one does.
      DWORD wait = limit ? MillisecondsUntil(*limit) : 1000;
      if (!::WaitNamedPipeW(wide.c_str(), wait)) {
        error = ::GetLastError();
        if (error == ERROR_SEM_TIMEOUT) {
          if (!limit) continue;
          return Fail(TimeoutError());
        }
        return Fail(OpenError(name, error));
      }
    }
    DWORD flags = 0;
    if (!::GetNamedPipeInfo(handle.Get(), &flags, nullptr, nullptr, nullptr)) {
      return Fail(SystemError("open", name, ::GetLastError()));
    }
    DWORD state = 0;
    if (!::GetNamedPipeHandleStateW(handle.Get(), &state, nullptr, nullptr, nullptr, nullptr, 0)) {
      return Fail(SystemError("open", name, ::GetLastError()));
    }
    if ((state & PIPE_READMODE_MESSAGE) != 0) {
      return Fail(OpenPipeError(name, Error("message readmode pipes not supported")));
    }
    auto file = Win32File::SetUp(std::move(handle));
    if (!file) return Fail(file.error());
    return std::unique_ptr<Conn>(
        std::make_unique<Win32Pipe>(std::move(*file), std::string(name), (flags & PIPE_TYPE_MESSAGE) != 0));
  }
};

}  // namespace

ServerPipe& CompletionPortPipeServer() {
  static CompletionPortServer server;
  return server;
}

ClientPipe& CompletionPortPipeClient() {
  static CompletionPortClient client;
  return client;
}

}  // namespace quillon::transport::windows
