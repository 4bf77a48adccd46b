#include "platform/TTimeZone.h"

#include <ctime>

namespace fetchwell {

int32_t GetTimeZoneBias() {
  tzset();
  // glibc's timezone holds seconds west of UTC for standard time.
  return static_cast<int32_t>(timezone / 60);
}

}  // namespace fetchwell
