/*
 * Keeps one optional deadline and a table of live connections, both under one mutex. Begin fixes
 * the deadline and pushes it onto the connections in the table; Bind after that applies it at once
 * and registers nothing, so a connection is covered whichever call comes first. A Binding must be
 * destroyed before its connection and before the StopDeadline it points into.
 */
#include "agent/stop_deadline.h"

#include <algorithm>
#include <utility>

namespace quillon::agent {

StopDeadline::TimePoint StopDeadline::Begin(TimePoint deadline) {
  std::lock_guard lock(mutex_);
  if (deadline_) return *deadline_;
  deadline_ = deadline;
  // Under the lock: a binding cannot go away (and its connection with it) while its deadlines move.
  for (const auto& [token, bound] : bound_) Apply(bound, deadline);
  return deadline;
}

bool StopDeadline::Begun() const {
  std::lock_guard lock(mutex_);
  return deadline_.has_value();
}

bool StopDeadline::Passed() const {
  std::lock_guard lock(mutex_);
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

std::chrono::nanoseconds StopDeadline::Within(std::chrono::nanoseconds limit) const {
  std::lock_guard lock(mutex_);
  if (!deadline_) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ -
                                                                         std::chrono::steady_clock::now());
  // A passed deadline leaves a negative time, which becomes zero; with 5 s left, a limit of 30 s
  // gives 5 s.
  return std::clamp(left, std::chrono::nanoseconds::zero(), limit);
}

StopDeadline::Binding StopDeadline::Bind(transport::Conn& conn, TimePoint answer_deadline) {
  std::lock_guard lock(mutex_);
  const Bound bound{&conn, answer_deadline};
  if (deadline_) {
    Apply(bound, *deadline_);
    return {};
  }
  const std::uint64_t token = next_token_++;
  bound_.emplace(token, bound);
  return Binding(this, token);
}

void StopDeadline::Apply(const Bound& bound, TimePoint deadline) {
  bound.conn->SetWriteDeadline(deadline);
  bound.conn->SetReadDeadline(std::min(bound.answer_deadline, deadline));
}

// The source gives up its pointer, so only the new owner erases the entry.
StopDeadline::Binding::Binding(Binding&& other) noexcept
    : stop_(std::exchange(other.stop_, nullptr)), token_(other.token_) {}

StopDeadline::Binding::~Binding() {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mutex_);
  stop_->bound_.erase(token_);
}

}  // namespace quillon::agent
