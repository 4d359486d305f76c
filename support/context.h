// A cancellable context: the only stop signal of the system's tasks.
//
// Contexts form a tree. Cancelling one cancels all contexts derived from it; cancelling is
// idempotent and safe from any thread. A context carries the run's transaction id, inherited by
// the contexts derived from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillon {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled unless Cancel() is called on it.
  static ContextPtr Background();
  // A child that is cancelled with this context, or on its own.
  ContextPtr WithCancel();
  // A child that carries `transaction_id` (and is cancelled with this context).
  ContextPtr WithTransactionId(std::string transaction_id);

  void Cancel();
  bool Cancelled() const;

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or `timeout` has passed; returns true when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // The transaction id carried by this context, empty when none.
  const std::string& TransactionId() const { return transaction_id_; }

  // Registers `callback` to run once on cancellation (at once, on this thread, when already
  // cancelled). The callback runs on the cancelling thread without any lock of this context held.
  // Returns a token for Unsubscribe.
  std::uint64_t OnCancel(std::function<void()> callback);
  // Removes a callback that has not run yet. Returns once a callback that is running has finished
  // unless called from inside that callback.
  void Unsubscribe(std::uint64_t token);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, std::string transaction_id);

 private:
  ContextPtr MakeChild(std::string transaction_id);

  std::string transaction_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cancelled_cv_;
  bool cancelled_ = false;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t running_token_ = 0;  // the callback being run by Cancel(), 0 when none
  std::thread::id running_thread_;
  std::condition_variable callback_done_cv_;
  // Unsubscribes this context from its parent when it goes away.
  std::weak_ptr<Context> parent_;
  std::uint64_t parent_token_ = 0;
};

// Runs a callback on cancellation for as long as it lives (RAII for OnCancel/Unsubscribe).
class CancelSubscription {
 public:
  CancelSubscription(const ContextPtr& context, std::function<void()> callback);
  ~CancelSubscription();
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;

 private:
  ContextPtr context_;
  std::uint64_t token_ = 0;
};

}  // namespace quillon
