// A bounded multi-producer multi-consumer queue that can be closed.
//
// Send blocks while the queue is full; Receive blocks while it is empty. Both also return when a
// given context is cancelled, so a task blocked on a full queue can give up at shutdown. After
// Close, Send fails and Receive drains what is left, then reports the end.
//
// SendAll and ReceiveAll move runs of values under one lock and wake the other side once per run,
// for producers and consumers that would otherwise pay a lock hand-over and a wake-up per value.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/context.h"

namespace quillon {

enum class SendResult { kSent, kClosed, kCancelled, kFull };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room, the channel is closed, or `context` (when given) is cancelled.
  SendResult Send(T value, const ContextPtr& context = nullptr) {
    CancelSubscription wake(context, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || IsCancelled(context); });
    if (closed_) return SendResult::kClosed;
    if (items_.size() >= capacity_) return SendResult::kCancelled;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return SendResult::kSent;
  }

  // Never blocks: kFull when there is no room.
  SendResult TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::kClosed;
    if (items_.size() >= capacity_) return SendResult::kFull;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return SendResult::kSent;
  }

  // Moves the values into the queue in order, as many at a time as there is room for, blocking while
  // it is full. kSent once all went in; kClosed or kCancelled when the channel was closed or `context`
  // cancelled first, with `*sent` (when given) telling how many went in before.
  SendResult SendAll(std::span<T> values, const ContextPtr& context = nullptr, std::size_t* sent = nullptr) {
    CancelSubscription wake(context, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    std::size_t next = 0;
    SendResult result = SendResult::kSent;
    while (next < values.size()) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || IsCancelled(context); });
      if (closed_) {
        result = SendResult::kClosed;
        break;
      }
      if (items_.size() >= capacity_) {
        result = SendResult::kCancelled;
        break;
      }
      const std::size_t before = items_.size();
      while (next < values.size() && items_.size() < capacity_) items_.push_back(std::move(values[next++]));
      NotifyAdded(not_empty_, items_.size() - before);
    }
    if (sent != nullptr) *sent = next;
    return result;
  }

  // Blocks until at least one value is there, then moves up to `max` values, in order, to the end of
  // `out`. Returns how many; 0 when the channel is closed and drained, or `context` (when given) is
  // cancelled while it is empty.
  std::size_t ReceiveAll(std::vector<T>& out, std::size_t max, const ContextPtr& context = nullptr) {
    assert(max > 0);
    CancelSubscription wake(context, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || IsCancelled(context); });
    const std::size_t count = std::min(max, items_.size());
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    NotifyAdded(not_full_, count);
    return count;
  }

  // Blocks until a value arrives; nullopt when the channel is closed and drained, or `context`
  // (when given) is cancelled first.
  std::optional<T> Receive(const ContextPtr& context = nullptr) {
    CancelSubscription wake(context, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || IsCancelled(context); });
    return PopLocked();
  }

  // As Receive, but gives up after `timeout` as well.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout, const ContextPtr& context = nullptr) {
    CancelSubscription wake(context, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty() || IsCancelled(context); });
    return PopLocked();
  }

  // Never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    return PopLocked();
  }

  // Closes the channel; returns true for the call that closed it.
  bool Close() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // True when closed and nothing is left to receive.
  bool Drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  static bool IsCancelled(const ContextPtr& context) { return context && context->Cancelled(); }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // Wakes as many waiters as there are new values (or free places): none for none, one for one.
  static void NotifyAdded(std::condition_variable& waiters, std::size_t added) {
    if (added == 1) {
      waiters.notify_one();
    } else if (added > 1) {
      waiters.notify_all();
    }
  }

  void WakeAll() {
    // Taking the lock orders the wake-up after a waiter's predicate check.
    std::lock_guard lock(mutex_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillon
