/*
 * Implements real and simulated sleeping behind one interface, and a ticker that runs on either.
 * The fake clock signals both time changes and sleeper counts through one condition variable, so
 * it wakes all waiters to recheck. The ticker waits on a context that joins the caller's with its
 * own stop signal.
 */
#include "support/clock.h"

#include <thread>

namespace quillon {

SystemTime SystemClock::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool SystemClock::SleepFor(std::chrono::nanoseconds duration, const ContextPtr& context) {
  if (!context) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  return !context->WaitFor(duration);
}

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool FakeClock::SleepFor(std::chrono::nanoseconds duration, const ContextPtr& context) {
  // Must come before the lock below: the callback takes mutex_ and runs at once on this thread
  // when the context is already cancelled. On return the lock is released first, so unsubscribing
  // can wait for a running callback.
  CancelSubscription wake(context, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  const SystemTime deadline = now_ + duration;
  // Counted under the same lock that fixed the deadline, so once a test sees the sleeper, an
  // Advance counts towards its wait.
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline || (context && context->Cancelled()); });
  --sleepers_;
  changed_.notify_all();
  return now_ >= deadline;
}

void FakeClock::Advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  changed_.notify_all();
}

void FakeClock::Set(SystemTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
  changed_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void FakeClock::AwaitSleepers(int count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval), next_(clock.Now() + interval), stop_(Context::Background()) {}

bool Ticker::Wait(const ContextPtr& context) {
  // Either the caller's context or Stop() ends the wait.
  auto either = stop_->WithCancel();
  CancelSubscription link(context, [either] { either->Cancel(); });
  const SystemTime now = clock_.Now();
  if (next_ > now && !clock_.SleepFor(next_ - now, either)) return false;
  if (either->Cancelled()) return false;
  const SystemTime after = clock_.Now();
  next_ += interval_;
  // With an interval of 10, a tick due at 10 but taken at 35 puts the next at 45; taken at 12, the
  // next stays at 20.
  if (next_ <= after) next_ = after + interval_;  // drop missed ticks
  return true;
}

void Ticker::Stop() { stop_->Cancel(); }

}  // namespace quillon
