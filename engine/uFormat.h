// Size, rate and duration texts of the progress display. 1 KB = 1024 bytes, 1 MB = 1024 KB.
// The decimal separator is an argument so each front end passes its locale's and tests pass
// a comma. Both front ends use them; the texts are plain UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fetchwell {

// "0 K" below 1 KB, whole KB below 1 MB, else MB with two decimals from the whole KB.
std::string FormatSize(int64_t bytes, std::string_view decimalSeparator);
// Bytes below 1 KB/S, whole KB below 1 MB/S, else MB with two decimals from the whole KB.
std::string FormatRate(int64_t bytesPerSecond, std::string_view decimalSeparator);
// "00:mm:ss" below an hour, "h:mm:ss" from one hour on (hours without leading zeros).
std::string FormatDuration(int32_t seconds);
// value / 100 with two decimals, e.g. 4768 gives "47.68".
std::string FormatHundredths(int64_t value, std::string_view decimalSeparator);

}  // namespace fetchwell
