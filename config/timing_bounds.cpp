/*
 * Caps a configured count or duration at the caller's maximum and logs a warning when it does;
 * values up to and including the maximum, zero and negative ones among them, come back unchanged
 * and unlogged.
 */
#include "config/timing_bounds.h"

#include "log/logger.h"
#include "support/duration.h"

namespace quillon::config {

std::int64_t BoundedCount(std::string_view key, std::int64_t value, std::int64_t max, std::string_view unit,
                          logging::Log& log, std::string_view transaction_id) {
  if (value <= max) return value;
  log.Warn(transaction_id, "\"%s\" %d %s is beyond its maximum of %d %s: using %d %s", key, value, unit, max,
           unit, max, unit);
  return max;
}

std::chrono::nanoseconds BoundedDuration(std::string_view key, std::chrono::nanoseconds value,
                                         std::chrono::nanoseconds max, logging::Log& log,
                                         std::string_view transaction_id) {
  if (value <= max) return value;
  // Formatted once because the message shows it twice, as the limit and as the value used.
  const std::string limit = FormatDuration(max);
  log.Warn(transaction_id, "\"%s\" %s is beyond its maximum of %s: using %s", key, FormatDuration(value),
           limit, limit);
  return max;
}

}  // namespace quillon::config
