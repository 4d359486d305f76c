// A counter of running tasks that a stopping owner waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillon {

class WaitGroup {
 public:
  void Add(std::int64_t delta = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero or `timeout` has passed; returns true when the count is zero.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable zero_cv_;
  std::int64_t count_ = 0;
};

// Marks one task of a wait group done when it goes out of scope.
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& group) : group_(group) {}
  ~WaitGroupDone() { group_.Done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& group_;
};

}  // namespace quillon
