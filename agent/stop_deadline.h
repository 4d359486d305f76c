// The end of an orderly stop, as the delivery side sees it.
//
// A stop (a signal or the shutdown command) still sends what the plugin holds, but only until a
// deadline: from the moment the stop begins, every delivery dials, writes and waits for the agent's
// answer within the time left, and once the deadline has passed nothing more is sent. Deliveries that
// are already on their way when the stop begins are bound to the deadline as well, so an agent that
// never answers cannot hold the stop for the usual answer limit per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "transport/pipe.h"

namespace quillon::agent {

class StopDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  StopDeadline() = default;
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Begins the stop unless it has begun already (the first deadline stays); returns the deadline in
  // force. Connections bound now get their deadlines moved in.
  TimePoint Begin(TimePoint deadline);
  bool Begun() const;
  // Begun, and the deadline is reached.
  bool Passed() const;
  // `limit`, or the time left before the deadline when the stop has begun and that is shorter (zero
  // once it has passed).
  std::chrono::nanoseconds Within(std::chrono::nanoseconds limit) const;

  // Keeps a connection within the stop while it lives: at once when the stop has begun, else when it
  // begins, the connection's write deadline becomes the stop's and its read deadline the earlier of
  // `answer_deadline` and the stop's.
  class Binding {
   public:
    Binding() = default;
    Binding(Binding&& other) noexcept;
    Binding& operator=(Binding&&) = delete;
    Binding(const Binding&) = delete;
    ~Binding();

   private:
    friend class StopDeadline;
    Binding(StopDeadline* stop, std::uint64_t token) : stop_(stop), token_(token) {}
    StopDeadline* stop_ = nullptr;
    std::uint64_t token_ = 0;
  };
  [[nodiscard]] Binding Bind(transport::Conn& conn, TimePoint answer_deadline);

 private:
  struct Bound {
    transport::Conn* conn;
    TimePoint answer_deadline;
  };
  static void Apply(const Bound& bound, TimePoint deadline);

  mutable std::mutex mutex_;
  std::optional<TimePoint> deadline_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Bound> bound_;
};

}  // namespace quillon::agent
