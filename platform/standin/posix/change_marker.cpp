// The change marker watched with inotify; Poke and the stop wake the thread through an eventfd.
#include "platform/standin/change_marker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace quillon::platform::standin {

// Opening without O_TRUNC or O_EXCL makes this repeatable: a marker that already exists is
// accepted and keeps its content.
Status CreateChangeMarker(const std::filesystem::path& marker) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError(fmt::format("creating {}", marker.string()), errno));
  ::close(fd);
  return Ok();
}

// Null times set both timestamps to the current time, which raises IN_ATTRIB for a watch on the
// directory. The result is dropped, so a caller does not learn of a failed touch.
void TouchChangeMarker(const std::filesystem::path& marker) {
  (void)utimensat(AT_FDCWD, marker.c_str(), nullptr, 0);
}

struct ChangeMarkerWatch::Impl {
  // Both descriptors start at -1, so an Impl abandoned halfway through Start closes just what it
  // had opened.
  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The eventfd adds up writes until it is read, so several wakes before the next round merge into
  // one.
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  void Run() {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The destructor's wake arrives on the same descriptor as a Poke. Checking here keeps a stop
      // from being reported as a change.
      if (stopping) return;
      // Drain first: a change that lands after draining wakes the next round.
      bool changed = (fds[1].revents & POLLIN) != 0;
      if (changed) {
        std::uint64_t count;
        [[maybe_unused]] auto read_bytes = ::read(wake_fd, &count, sizeof count);
      }
      // DrainInotify stands on the left so that it runs even after a Poke; swapped,
      // short-circuiting would leave the events queued for a second callback.
      if (fds[0].revents & POLLIN) changed = DrainInotify() || changed;
      if (changed) on_change();
    }
  }

  // Reads until the non-blocking descriptor has nothing left; a blocking one would hang here.
  bool DrainInotify() {
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    while (true) {
      const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
      if (length <= 0) return relevant;
      for (char* at = buffer; at < buffer + length;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && name == event->name) relevant = true;
        // On overflow the kernel has dropped events, possibly the marker's, so it counts as a
        // change.
        if (event->mask & IN_Q_OVERFLOW) relevant = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  int inotify_fd = -1;
  int wake_fd = -1;
  std::string name;
  std::function<void()> on_change;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

Result<std::unique_ptr<ChangeMarkerWatch>> ChangeMarkerWatch::Start(const std::filesystem::path& marker,
                                                                    std::function<void()> on_change) {
  auto impl = std::make_unique<Impl>();
  impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return Fail(ErrnoError("inotify_init1", errno));
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Fail(ErrnoError("eventfd", errno));
  // Watching the directory keeps working when the marker is deleted and created again. A bare file
  // name has no parent and uses ".".
  const std::filesystem::path directory = marker.has_parent_path() ? marker.parent_path() : ".";
  if (inotify_add_watch(impl->inotify_fd, directory.c_str(), IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE) <
      0) {
    return Fail(ErrnoError(fmt::format("watching {}", directory.string()), errno));
  }
  impl->name = marker.filename().string();
  impl->on_change = std::move(on_change);
  // The raw pointer stays valid because moving the unique_ptr does not move the Impl. The thread
  // starts last, once the fields it reads are set.
  impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  return std::unique_ptr<ChangeMarkerWatch>(new ChangeMarkerWatch(std::move(impl)));
}

ChangeMarkerWatch::ChangeMarkerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag must be set before the wake, or the thread could go back to waiting. Joining lets a
// running on_change finish before Impl is freed.
ChangeMarkerWatch::~ChangeMarkerWatch() {
  impl_->stopping = true;
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ChangeMarkerWatch::Poke() { impl_->Wake(); }

}  // namespace quillon::platform::standin
