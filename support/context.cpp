/*
 * Spreads a one-way cancelled flag through a tree of contexts and runs registered callbacks when
 * it is set. A parent reaches its children through ordinary callbacks, while blocked waiters are
 * woken by a condition variable. One mutex per context guards the flag and callback state, and is
 * released around each callback so that it may call back into the context.
 */
#include "support/context.h"

#include <utility>

namespace quillon {

Context::Context(PrivateTag, std::string transaction_id) : transaction_id_(std::move(transaction_id)) {}

Context::~Context() {
  if (auto parent = parent_.lock()) parent->Unsubscribe(parent_token_);
}

ContextPtr Context::Background() { return std::make_shared<Context>(PrivateTag{}, std::string()); }

ContextPtr Context::WithCancel() { return MakeChild(transaction_id_); }

ContextPtr Context::WithTransactionId(std::string transaction_id) {
  return MakeChild(std::move(transaction_id));
}

ContextPtr Context::MakeChild(std::string transaction_id) {
  auto child = std::make_shared<Context>(PrivateTag{}, std::move(transaction_id));
  std::weak_ptr<Context> weak_child = child;
  // Parent and child hold each other only weakly, so neither keeps the other alive; once the
  // parent is gone, cancelling its ancestors no longer reaches the child.
  child->parent_ = weak_from_this();
  child->parent_token_ = OnCancel([weak_child] {
    if (auto alive = weak_child.lock()) alive->Cancel();
  });
  return child;
}

void Context::Cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  cancelled_cv_.notify_all();
  while (!callbacks_.empty()) {
    // Taken out of the map before the lock is released, so it runs once and Unsubscribe can tell
    // running from pending.
    auto node = callbacks_.extract(callbacks_.begin());
    running_token_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_token_ = 0;
    callback_done_cv_.notify_all();
  }
}

bool Context::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  cancelled_cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cancelled_cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

std::uint64_t Context::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      const std::uint64_t token = next_token_++;
      callbacks_.emplace(token, std::move(callback));
      return token;
    }
  }
  callback();
  return 0;
}

void Context::Unsubscribe(std::uint64_t token) {
  if (token == 0) return;
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(token) > 0) return;
  // A callback may drop the last reference to a child context, whose destructor then unsubscribes
  // here on the same thread; waiting would never end.
  if (running_token_ == token && running_thread_ != std::this_thread::get_id()) {
    callback_done_cv_.wait(lock, [this, token] { return running_token_ != token; });
  }
}

CancelSubscription::CancelSubscription(const ContextPtr& context, std::function<void()> callback)
    : context_(context) {
  if (context_) token_ = context_->OnCancel(std::move(callback));
}

CancelSubscription::~CancelSubscription() {
  // May wait for a running callback, so the owner must not hold a lock that the callback needs.
  if (context_) context_->Unsubscribe(token_);
}

}  // namespace quillon
