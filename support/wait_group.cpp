/*
 * Lets an owner block until a count of running tasks, changed and checked under one mutex, falls
 * to zero; the change that gets there wakes every waiter.
 */
#include "support/wait_group.h"

#include <cassert>

namespace quillon {

void WaitGroup::Add(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  count_ += delta;
  assert(count_ >= 0 && "WaitGroup count went negative");
  if (count_ <= 0) zero_cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  zero_cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return zero_cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

}  // namespace quillon
