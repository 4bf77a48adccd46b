// The machine's time-zone bias as the completion report sends it.
#pragma once

#include <cstdint>

namespace fetchwell {

// Minutes of UTC minus local standard time (east of UTC is negative: UTC+8 gives -480),
// read after tzset() so a changed TZ is seen. Daylight saving time is never added.
int32_t GetTimeZoneBias();

}  // namespace fetchwell
