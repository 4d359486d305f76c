// Shared pieces of the delivery tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "processor/event_message.h"
#include "protocol/http.h"
#include "support/clock.h"
#include "transport/pipe.h"

namespace quillon::agent::testing {

inline const SystemTime kBase = SystemTime(std::chrono::seconds(1'769'596'315));  // 2026-01-28T10:31:55Z

// An informational System event of the service control manager on "host", `at_ms` after kBase.
inline processor::EventLogMessage ServiceEvent(std::int64_t id, std::string message, int at_ms = 0) {
  processor::EventLogMessage event;
  event.Hostname = "host";
  event.Source = "Service Control Manager";
  event.Channel = "System";
  event.Facility = 17;
  event.Severity = 4;
  event.LogLevel = "Information";
  event.EventID = id;
  event.Message = std::move(message);
  event.CreatedAt = kBase + std::chrono::milliseconds(at_ms);
  return event;
}

// A connection that carries nothing; the fake request links never touch it. Tests that need a
// connection which does carry something override its Read and Write.
class NullConn : public transport::Conn {
 public:
  explicit NullConn(std::optional<std::string> close_failure = std::nullopt)
      : close_failure_(std::move(close_failure)) {}
  Result<std::size_t> Read(std::span<char>) override { return std::unexpected(protocol::EndOfStream()); }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return close_failure_ ? Status(Fail(*close_failure_)) : Ok(); }
  void SetDeadline(transport::Deadline) override {}
  void SetReadDeadline(transport::Deadline) override {}
  void SetWriteDeadline(transport::Deadline) override {}
  Status CloseWrite() override { return Ok(); }
  transport::PipeAddress LocalAddr() const override { return {"local"}; }
  transport::PipeAddress RemoteAddr() const override { return {"remote"}; }

 private:
  std::optional<std::string> close_failure_;
};

}  // namespace quillon::agent::testing
