/*
 * Turns byte counts, rates and seconds into display texts in integer arithmetic only; every MB
 * value goes through FormatHundredths with the caller's separator.
 */
#include "engine/uFormat.h"

namespace fetchwell {
namespace {

constexpr int64_t kKilo = 1024;
constexpr int64_t kMega = 1024 * 1024;

std::string TwoDigits(int64_t value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

// kb / 1024 with two decimals, rounded half up. Integer arithmetic keeps the result
// independent of the C library's locale and of floating-point ties.
std::string MegabytesFromKilobytes(int64_t kb, std::string_view separator) {
  // The +512 rounds half up: 1542 KB gives (154200 + 512) / 1024 = 151, printed "1.51".
  return FormatHundredths((kb * 100 + kKilo / 2) / kKilo, separator);
}

}  // namespace

std::string FormatHundredths(int64_t value, std::string_view decimalSeparator) {
  const bool negative = value < 0;
  // The sign goes before the whole part, so -5 gives "-0.05".
  const int64_t magnitude = negative ? -value : value;
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 100);
  text += decimalSeparator;
  text += TwoDigits(magnitude % 100);
  return text;
}

std::string FormatSize(int64_t bytes, std::string_view decimalSeparator) {
  if (bytes < kKilo) return "0 K";
  if (bytes < kMega) return std::to_string(bytes / kKilo) + " KB";
  // Bytes are cut to whole KB first: 1,572,863 bytes is 1535 KB and shows "1.50 MB".
  return MegabytesFromKilobytes(bytes / kKilo, decimalSeparator) + " MB";
}

std::string FormatRate(int64_t bytesPerSecond, std::string_view decimalSeparator) {
  if (bytesPerSecond < kKilo) return std::to_string(bytesPerSecond) + " Bytes/S";
  if (bytesPerSecond < kMega) return std::to_string(bytesPerSecond / kKilo) + " KB/S";
  return MegabytesFromKilobytes(bytesPerSecond / kKilo, decimalSeparator) + " MB/S";
}

std::string FormatDuration(int32_t seconds) {
  if (seconds < 0) seconds = 0;
  // Minutes wrap at 60 and hours carry no padding: 3725 gives 1 hour, 2 minutes and 5 seconds,
  // "1:02:05".
  const int32_t minutes = seconds / 60 % 60;
  const std::string tail = TwoDigits(minutes) + ":" + TwoDigits(seconds % 60);
  if (seconds < 3600) return "00:" + tail;
  return std::to_string(seconds / 3600) + ":" + tail;
}

}  // namespace fetchwell
