// A map whose entries expire: an entry lives while it is read at least once per time-to-live, and a
// cleaning task (the janitor) removes expired entries at a fixed interval, handing each to a listener
// so that what it holds can be released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/context.h"

namespace quillon::eventlog {

template <typename K, typename V>
class Cache {
 public:
  // Called for every entry that the cleaning (or a replacing store, or Flush) removes. It runs while
  // the cache is locked and must not call back into the cache.
  using Listener = std::function<void(const K& key, const V& value)>;

  // Entries stored without a time-to-live of their own live for `timeout` after their last use.
  Cache(std::chrono::nanoseconds timeout, Clock& clock, Listener listener = {})
      : timeout_(timeout), clock_(clock), listener_(std::move(listener)) {}
  ~Cache() { StopJanitor(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value of a live entry, whose expiry moves to now + its time-to-live; nothing for a missing or
  // expired entry (an expired entry stays until the cleaning removes it or a store replaces it).
  std::optional<V> Get(const K& key) {
    std::shared_lock lock(mutex_);
    auto found = elements_.find(key);
    if (found == elements_.end()) return std::nullopt;
    const Ticks now = TicksOf(clock_.Now());
    element& entry = found->second;
    if (entry.Expired(now)) return std::nullopt;
    // Several readers may refresh at once: the expiry is atomic.
    entry.expiration.store(now + entry.timeout, std::memory_order_relaxed);
    return entry.value;
  }

  // Stores `value` unless a live entry exists for `key`. Returns the value present (whose expiry is
  // refreshed as by Get), or nothing when `value` was stored. An expired entry that is replaced goes
  // to the listener first.
  std::optional<V> PutIfAbsent(const K& key, V value,
                               std::optional<std::chrono::nanoseconds> time_to_live = std::nullopt) {
    RefuseNull(value);
    std::unique_lock lock(mutex_);
    const Ticks now = TicksOf(clock_.Now());
    auto found = elements_.find(key);
    if (found != elements_.end()) {
      element& entry = found->second;
      if (!entry.Expired(now)) {
        entry.expiration.store(now + entry.timeout, std::memory_order_relaxed);
        return entry.value;
      }
      if (listener_) listener_(found->first, entry.value);
      elements_.erase(found);
    }
    const Ticks timeout = (time_to_live ? *time_to_live : timeout_).count();
    elements_.try_emplace(key, std::move(value), timeout, now + timeout);
    return std::nullopt;
  }

  // Removes every expired entry, handing each to the listener. Returns how many were removed.
  std::size_t CleanUp() {
    std::size_t removed = 0;
    {
      std::unique_lock lock(mutex_);
      const Ticks now = TicksOf(clock_.Now());
      for (auto it = elements_.begin(); it != elements_.end();) {
        if (it->second.Expired(now)) {
          if (listener_) listener_(it->first, it->second.value);
          it = elements_.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    {
      std::lock_guard lock(cleanings_mutex_);
      ++cleanings_;
    }
    cleanings_cv_.notify_all();
    return removed;
  }

  // Removes every entry, expired or not, handing each to the listener. For an owner that is done
  // with the cache for good.
  std::size_t Flush() {
    std::unique_lock lock(mutex_);
    std::size_t removed = elements_.size();
    if (listener_) {
      for (const auto& [key, entry] : elements_) listener_(key, entry.value);
    }
    elements_.clear();
    return removed;
  }

  // Starts the cleaning task: CleanUp at every tick of `interval` on the cache's clock, until
  // StopJanitor. A second start while one runs does nothing.
  void StartJanitor(std::chrono::nanoseconds interval) {
    std::lock_guard lock(janitor_mutex_);
    if (janitor_.joinable()) return;
    janitor_quit_ = Context::Background()->WithCancel();
    janitor_ = std::thread([this, interval, quit = janitor_quit_] {
      Ticker ticker(clock_, interval);
      while (ticker.Wait(quit)) CleanUp();
    });
  }

  // Ends the cleaning task and waits until it has ended. Safe to call when none runs.
  void StopJanitor() {
    std::lock_guard lock(janitor_mutex_);
    if (!janitor_.joinable()) return;
    janitor_quit_->Cancel();
    janitor_.join();
    janitor_quit_.reset();
  }

  bool JanitorRunning() {
    std::lock_guard lock(janitor_mutex_);
    return janitor_.joinable();
  }

  std::size_t Size() const {
    std::shared_lock lock(mutex_);
    return elements_.size();
  }

  // How many cleaning passes have run, and a wait until at least `count` have (for tests that drive
  // the janitor with a fake clock).
  std::uint64_t Cleanings() const {
    std::lock_guard lock(cleanings_mutex_);
    return cleanings_;
  }
  void AwaitCleanings(std::uint64_t count) const {
    std::unique_lock lock(cleanings_mutex_);
    cleanings_cv_.wait(lock, [&] { return cleanings_ >= count; });
  }

 private:
  using Ticks = std::int64_t;  // nanoseconds since the clock's epoch

  struct element {
    element(V v, Ticks ttl, Ticks expires) : value(std::move(v)), timeout(ttl), expiration(expires) {}
    V value;
    Ticks timeout;
    std::atomic<Ticks> expiration;

    bool Expired(Ticks now) const { return now > expiration.load(std::memory_order_relaxed); }
  };

  static Ticks TicksOf(SystemTime time) { return time.time_since_epoch().count(); }

  // A null value cannot be told from a miss: storing one is a programming error.
  static void RefuseNull(const V& value) {
    if constexpr (requires { value == nullptr; }) {
      if (value == nullptr) {
        std::fputs("Cache does not support storing nil values.\n", stderr);
        std::abort();
      }
    }
  }

  const std::chrono::nanoseconds timeout_;
  Clock& clock_;
  const Listener listener_;

  mutable std::shared_mutex mutex_;
  std::map<K, element> elements_;

  std::mutex janitor_mutex_;
  std::thread janitor_;
  ContextPtr janitor_quit_;

  mutable std::mutex cleanings_mutex_;
  mutable std::condition_variable cleanings_cv_;
  std::uint64_t cleanings_ = 0;
};

}  // namespace quillon::eventlog
