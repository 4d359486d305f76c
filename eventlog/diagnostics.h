// The event log readers' diagnostic channel.
//
// The readers, their factory and their message-files caches write debug, detail, warning and error
// lines here, never into the process's log file: the process's channel is a logger of its own
// ("eventlog-diagnostics") whose destination discards every line. The debug selector "eventlog" is
// written where a line's transaction id goes; detail lines ("eventlog_detail") are written only when
// detail debugging is switched on, which the process never does. Tests hand a channel a logger of
// their own registry to read the lines.
#pragma once

#include <atomic>
#include <string_view>

#include "log/logger.h"

namespace quillon::eventlog {

inline constexpr std::string_view kDiagnosticsLoggerName = "eventlog-diagnostics";
inline constexpr std::string_view kDebugSelector = "eventlog";
inline constexpr std::string_view kDetailSelector = "eventlog_detail";

class Diagnostics {
 public:
  explicit Diagnostics(logging::Log& log, bool detail = false) : log_(log), detail_(detail) {}

  // The process's channel: lines go to a discarding logger, detail debugging off.
  static Diagnostics& Process();

  bool DetailEnabled() const { return detail_.load(std::memory_order_relaxed); }
  void SetDetail(bool on) { detail_.store(on, std::memory_order_relaxed); }

  template <typename... Args>
  void Debug(logging::Format format, const Args&... args) {
    log_.DebugWithLevel(kDebugSelector, format.Where(), format.Text(), args...);
  }
  template <typename... Args>
  void Detail(logging::Format format, const Args&... args) {
    if (DetailEnabled()) log_.DebugWithLevel(kDetailSelector, format.Where(), format.Text(), args...);
  }
  template <typename... Args>
  void Warn(logging::Format format, const Args&... args) {
    log_.WarnWithLevel(kDebugSelector, format.Where(), format.Text(), args...);
  }
  template <typename... Args>
  void Error(logging::Format format, const Args&... args) {
    log_.ErrorWithLevel(kDebugSelector, format.Where(), "", format.Text(), args...);
  }

  logging::Log& Logger() { return log_; }

 private:
  logging::Log& log_;
  std::atomic<bool> detail_;
};

}  // namespace quillon::eventlog
