#include "app/signal_watcher.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "support/windows/unique_handle.h"
#include "support/windows/windows_error.h"

namespace quillon::app {
namespace {

enum Request : int { kNone = 0, kInterrupt = 1, kTerminate = 2 };

// Set by the console handler, read by the watcher; kept for the process's life.
std::atomic<int> pending_request{kNone};
HANDLE request_event = nullptr;  // auto-reset: one wake per request
HANDLE stopped_event = nullptr;  // manual-reset: set once the watched run has ended

BOOL WINAPI OnConsoleControl(DWORD control) {
  const bool terminate = control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT || control == CTRL_SHUTDOWN_EVENT;
  if (!terminate && control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;
  int expected = kNone;
  pending_request.compare_exchange_strong(expected, terminate ? kTerminate : kInterrupt);
  SetEvent(request_event);
  // The system ends the process as soon as this handler returns from a close, logoff or shutdown
  // (or after its grace period of a few seconds): hold it while the process stops in order.
  if (terminate) WaitForSingleObject(stopped_event, 10'000);
  return TRUE;
}

Status InstallHandlerOnce() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return Ok();
  request_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (request_event == nullptr || stopped_event == nullptr) {
    return Fail(windows::WindowsError("CreateEvent", GetLastError()));
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return Fail(windows::WindowsError("SetConsoleCtrlHandler", GetLastError()));
  }
  installed = true;
  return Ok();
}

}  // namespace

// The event that ends the watcher.
struct SignalWatcher::Wakeup {
  windows::UniqueHandle stop;
};

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(const char*)> on_signal) {
  if (auto status = InstallHandlerOnce(); !status) return Fail(status.error());
  auto wakeup = std::make_unique<Wakeup>();
  wakeup->stop = windows::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wakeup->stop) return Fail(windows::WindowsError("CreateEvent", GetLastError()));
  // Requests that arrived while nobody watched are dropped.
  pending_request.store(kNone);
  ResetEvent(request_event);
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher(std::move(wakeup)));
  watcher->thread_ = std::thread(
      [w = watcher.get(), on_signal = std::move(on_signal)]() mutable { w->Watch(std::move(on_signal)); });
  return watcher;
}

SignalWatcher::SignalWatcher(std::unique_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}

SignalWatcher::~SignalWatcher() {
  SetEvent(wakeup_->stop.Get());
  if (thread_.joinable()) thread_.join();
  // The run this watcher served is over: a console handler holding a close may return now.
  SetEvent(stopped_event);
}

void SignalWatcher::Watch(std::function<void(const char*)> on_signal) {
  const HANDLE waits[2] = {request_event, wakeup_->stop.Get()};
  while (true) {
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) return;  // told to end, or the wait failed
    const int request = pending_request.load();
    if (request == kNone) continue;
    on_signal(request == kTerminate ? "terminated" : "interrupt");
    return;
  }
}

}  // namespace quillon::app
