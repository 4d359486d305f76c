// Event objects on a mutex and a condition variable; a set that finds no waiter is kept until the
// next wait, as the auto-reset kernel object does.
#include <condition_variable>
#include <mutex>

#include "platform/event_object.h"

namespace quillon::platform {

struct EventObject::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  bool signaled = false;
};

EventObject::EventObject(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventObject::~EventObject() = default;

Result<std::shared_ptr<EventObject>> EventObject::Create() {
  return std::shared_ptr<EventObject>(new EventObject(std::make_unique<Impl>()));
}

Status EventObject::Set() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->signaled = true;
  }
  impl_->changed.notify_one();
  return Ok();
}

Status EventObject::Wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->signaled; });
  impl_->signaled = false;
  return Ok();
}

}  // namespace quillon::platform
