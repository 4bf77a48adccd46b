// Size, rate and duration texts at their limits, with a point and a comma separator.
#include <gtest/gtest.h>

#include "engine/uFormat.h"

namespace fetchwell {
namespace {

// Each value is checked with both separators; the two texts differ only where a decimal appears.
struct TNumberCase {
  int64_t Value;
  const char* Point;
  const char* Comma;
};

TEST(FormatSizeTest, Limits) {
  // Below 1024 bytes, negatives included, the text is "0 K". Below 1 MB it is whole kilobytes.
  // From 1 MB on it is megabytes with two decimals and never a larger unit: 739053359 / 1048576 =
  // 704.82, and 5 TiB reads 5242880.00 MB.
  const TNumberCase cases[] = {
      {-5, "0 K", "0 K"},
      {0, "0 K", "0 K"},
      {1023, "0 K", "0 K"},
      {1024, "1 KB", "1 KB"},
      {1048575, "1023 KB", "1023 KB"},
      {1048576, "1.00 MB", "1,00 MB"},
      {352410000, "336.08 MB", "336,08 MB"},
      {739053359, "704.82 MB", "704,82 MB"},
      // Bytes below a whole kilobyte never count: 1 MB + 1023 bytes is still 1.00 MB.
      {1048576 + 1023, "1.00 MB", "1,00 MB"},
      {int64_t{5} * 1024 * 1024 * 1024 * 1024, "5242880.00 MB", "5242880,00 MB"},
  };
  for (const TNumberCase& c : cases) {
    EXPECT_EQ(FormatSize(c.Value, "."), c.Point) << c.Value;
    EXPECT_EQ(FormatSize(c.Value, ","), c.Comma) << c.Value;
  }
}

TEST(FormatRateTest, Limits) {
  // Rates below 1024 are exact bytes. 150000 / 1024 = 146.48 is shown as 146 KB/S, and 2500000 /
  // 1048576 = 2.384 as 2.38 MB/S.
  const TNumberCase cases[] = {
      {0, "0 Bytes/S", "0 Bytes/S"},          {512, "512 Bytes/S", "512 Bytes/S"},
      {1023, "1023 Bytes/S", "1023 Bytes/S"}, {1024, "1 KB/S", "1 KB/S"},
      {150000, "146 KB/S", "146 KB/S"},       {1048575, "1023 KB/S", "1023 KB/S"},
      {1048576, "1.00 MB/S", "1,00 MB/S"},    {2500000, "2.38 MB/S", "2,38 MB/S"},
  };
  for (const TNumberCase& c : cases) {
    EXPECT_EQ(FormatRate(c.Value, "."), c.Point) << c.Value;
    EXPECT_EQ(FormatRate(c.Value, ","), c.Comma) << c.Value;
  }
}

TEST(FormatDurationTest, Limits) {
  // Minutes and seconds are always two digits. Hours are two digits only under an hour
  // ("00:59:59") and unpadded from 3600 on ("1:00:00"), growing past 99. A negative value reads
  // 00:00:00.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "00:00:00"},    {5, "00:00:05"},   {9, "00:00:09"},     {10, "00:00:10"},
      {42, "00:00:42"},   {59, "00:00:59"},  {60, "00:01:00"},    {65, "00:01:05"},
      {3599, "00:59:59"}, {3600, "1:00:00"}, {45296, "12:34:56"}, {360000, "100:00:00"},
      {-1, "00:00:00"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

// The argument counts hundredths, so 4768 becomes 47.68 and 10000 becomes 100.00.
TEST(FormatHundredthsTest, PercentOfThePositions) {
  EXPECT_EQ(FormatHundredths(0, "."), "0.00");
  EXPECT_EQ(FormatHundredths(4768, "."), "47.68");
  EXPECT_EQ(FormatHundredths(4768, ","), "47,68");
  EXPECT_EQ(FormatHundredths(9999, "."), "99.99");
  EXPECT_EQ(FormatHundredths(10000, "."), "100.00");
}

}  // namespace
}  // namespace fetchwell
