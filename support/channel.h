// A bounded multi-producer multi-consumer queue with close, in the manner of the design's channels.
//
// Send blocks while the queue is full; Receive blocks while it is empty. Both also return when a
// given context is cancelled, so a task blocked on a full queue can give up at shutdown. After
// Close, Send fails and Receive drains what is left, then reports the end.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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
