/*
 * Turns SIGINT or SIGTERM into one callback on an ordinary thread. The handlers, installed once
 * per process, write the signal number to a shared pipe, and a watcher's thread polls that pipe
 * together with a stop pipe of its own. The thread ends after the first signal it reports or when
 * its watcher is destroyed. The handlers stay installed after that, so a later signal doesn't end
 * the process by itself.
 */
#include "app/signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace quillon::app {
namespace {

// The pipe the handlers write to; created once and kept for the process's life.
std::atomic<int> signal_pipe_write{-1};
int signal_pipe_read = -1;

// Runs in signal context, where only async-signal-safe calls such as `write` are allowed: no
// locks, logging or allocation. `errno` is restored because the interrupted code may be about to
// read it.
void OnSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: when the pipe is full, the signal is dropped (one pending stop is enough).
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("pipe", errno));
  return Ok();
}

Status InstallHandlersOnce() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return Ok();
  int fds[2];
  if (auto status = MakePipe(fds); !status) return status;
  signal_pipe_read = fds[0];
  // The pipe is published before the handlers are installed, so even the first signal finds a
  // descriptor to write to.
  signal_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return Fail(ErrnoError("sigaction", errno));
  }
  installed = true;
  return Ok();
}

// Drops signals that arrived while nobody watched.
void DrainSignalPipe() {
  unsigned char buffer[64];
  while (::read(signal_pipe_read, buffer, sizeof buffer) > 0) {
  }
}

const char* SignalName(unsigned char signal_number) {
  return signal_number == SIGTERM ? "terminated" : "interrupt";
}

}  // namespace

// The pipe that ends the watcher.
struct SignalWatcher::Wakeup {
  Wakeup(int read_end, int write_end) : read(read_end), write(write_end) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    ::close(read);
    ::close(write);
  }
  int read;
  int write;
};

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(const char*)> on_signal) {
  if (auto status = InstallHandlersOnce(); !status) return Fail(status.error());
  int stop[2];
  if (auto status = MakePipe(stop); !status) return Fail(status.error());
  DrainSignalPipe();
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher(std::make_unique<Wakeup>(stop[0], stop[1])));
  watcher->thread_ = std::thread(
      [w = watcher.get(), on_signal = std::move(on_signal)]() mutable { w->Watch(std::move(on_signal)); });
  return watcher;
}

SignalWatcher::SignalWatcher(std::unique_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}

// The join means the callback can't run once the destructor returns. The callback must therefore
// not destroy the watcher, as the thread would be joining itself.
SignalWatcher::~SignalWatcher() {
  const unsigned char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(wakeup_->write, &byte, 1);
  if (thread_.joinable()) thread_.join();
}

void SignalWatcher::Watch(std::function<void(const char*)> on_signal) {
  pollfd fds[2] = {{signal_pipe_read, POLLIN, 0}, {wakeup_->read, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      // `poll` isn't resumed by SA_RESTART, so an interrupted call has to be repeated here.
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a watcher being destroyed doesn't report a signal that arrived at the same
    // moment.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      unsigned char signal_number = 0;
      if (::read(signal_pipe_read, &signal_number, 1) == 1) {
        on_signal(SignalName(signal_number));
        return;
      }
    }
  }
}

}  // namespace quillon::app
