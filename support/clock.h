// Time as an injected dependency: production code asks a Clock, tests drive a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/context.h"

namespace quillon {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual SystemTime Now() const = 0;
  // Sleeps for `duration`; returns false when `context` (when given) was cancelled first.
  virtual bool SleepFor(std::chrono::nanoseconds duration, const ContextPtr& context) = 0;
};

// The process's real clock.
class SystemClock final : public Clock {
 public:
  SystemTime Now() const override;
  bool SleepFor(std::chrono::nanoseconds duration, const ContextPtr& context) override;
  // One shared instance.
  static SystemClock& Instance();
};

// A clock that stands still until a test advances it. Sleepers wake when the time they wait for
// has been reached by Advance/Set, or when their context is cancelled.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  SystemTime Now() const override;
  bool SleepFor(std::chrono::nanoseconds duration, const ContextPtr& context) override;
  void Advance(std::chrono::nanoseconds duration);
  void Set(SystemTime now);
  // Number of threads inside SleepFor right now (lets a test wait until a task is parked).
  int Sleepers() const;
  // Blocks (really) until at least `count` threads sleep on this clock.
  void AwaitSleepers(int count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SystemTime now_;
  int sleepers_ = 0;
};

// Ticks every `interval` of a clock until stopped. Ticks that were missed are dropped, not queued.
class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds interval);
  // Blocks until the next tick; returns false when stopped or `context` is cancelled.
  bool Wait(const ContextPtr& context);
  // Stops the ticker; a waiting Wait returns false.
  void Stop();

 private:
  Clock& clock_;
  std::chrono::nanoseconds interval_;
  SystemTime next_;
  ContextPtr stop_;
};

}  // namespace quillon
