// The operating system's side of time_format.h: the local zone's offset from UTC, from the C
// runtime's zone rules (which follow the system's time zone, or TZ when it is set).
#include <time.h>

#include "support/time_format.h"

namespace quillon {

std::chrono::minutes LocalOffsetAt(SystemTime time) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const __time64_t seconds_since_epoch =
      static_cast<__time64_t>(std::chrono::floor<seconds>(time.time_since_epoch()).count());
  struct tm local {};
  if (_localtime64_s(&local, &seconds_since_epoch) != 0) return minutes(0);
  // The local calendar time read back as if it were UTC differs from the instant by the offset.
  const __time64_t local_as_utc = _mkgmtime64(&local);
  if (local_as_utc == -1) return minutes(0);
  return std::chrono::duration_cast<minutes>(seconds(local_as_utc - seconds_since_epoch));
}

}  // namespace quillon
