// The operating system's side of time_format.h: the local zone's offset from UTC.
#include <time.h>

#include "support/time_format.h"

namespace quillon {

std::chrono::minutes LocalOffsetAt(SystemTime time) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const time_t seconds_since_epoch =
      static_cast<time_t>(std::chrono::floor<seconds>(time.time_since_epoch()).count());
  struct tm local {};
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) return minutes(0);
  return std::chrono::duration_cast<minutes>(seconds(local.tm_gmtoff));
}

}  // namespace quillon
