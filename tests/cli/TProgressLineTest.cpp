// The terminal's progress line: the texts at the start, as bytes arrive, when the rate is
// sampled (every third second only) and at the finish.
#include "cli/TProgressLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fetchwell {
namespace {

constexpr int64_t kTotal = 739053359;  // 704.82 MB

TEST(ProgressLine, StartsAtZeroWithNoSpeedAndNoTimeLeft) {
  const TProgressLine line(kTotal, ".");
  EXPECT_EQ(line.Text(0),
            "Downloaded: 0 K/ 704.82 MB  0.00%  Speed: 0 Bytes/S  Estimated time: 00:00:00");
}

// One tick a second; the rate is asked for on every third tick only, and its answer sets the
// speed and the time left until the next sample (a rate of 0 keeps the previous texts).
TEST(ProgressLine, RateIsSampledEveryThirdTickAndKeptBetween) {
  struct TTick {
    int64_t Received;
    int64_t Rate;  // what the sample returns, if asked
    bool Sampled;
    const char* Text;
  };
  const std::vector<TTick> ticks = {
      {1048576, 999, false,
       "Downloaded: 1.00 MB/ 704.82 MB  0.14%  Speed: 0 Bytes/S  Estimated time: 00:00:00"},
      {2097152, 999, true,
       "Downloaded: 2.00 MB/ 704.82 MB  0.28%  Speed: 999 Bytes/S  Estimated time: 204:54:53"},
      {3145728, 999, false,
       "Downloaded: 3.00 MB/ 704.82 MB  0.42%  Speed: 999 Bytes/S  Estimated time: 204:54:53"},
      {369526679, 999, false,
       "Downloaded: 352.41 MB/ 704.82 MB  49.99%  Speed: 999 Bytes/S  Estimated time: "
       "204:54:53"},
      {369526680, 2500000, true,
       "Downloaded: 352.41 MB/ 704.82 MB  50.00%  Speed: 2.38 MB/S  Estimated time: 00:02:27"},
      {369526681, 7, false,
       "Downloaded: 352.41 MB/ 704.82 MB  50.00%  Speed: 2.38 MB/S  Estimated time: 00:02:27"},
      {369526682, 7, false,
       "Downloaded: 352.41 MB/ 704.82 MB  50.00%  Speed: 2.38 MB/S  Estimated time: 00:02:27"},
      {739053358, 0, true,  // a stalled sample keeps the last speed and time
       "Downloaded: 704.82 MB/ 704.82 MB  99.99%  Speed: 2.38 MB/S  Estimated time: 00:02:27"},
  };
  TProgressLine line(kTotal, ".");
  for (size_t i = 0; i < ticks.size(); ++i) {
    const TTick& tick = ticks[i];
    bool asked = false;
    const std::string text = line.Tick(tick.Received, [&] {
      asked = true;
      return tick.Rate;
    });
    EXPECT_EQ(asked, tick.Sampled) << "tick " << i + 1;
    EXPECT_EQ(text, tick.Text) << "tick " << i + 1;
  }
}

TEST(ProgressLine, UsesTheGivenDecimalSeparator) {
  TProgressLine line(kTotal, ",");
  line.Tick(1048576, [] { return int64_t{0}; });
  EXPECT_EQ(line.Tick(4718592, [] { return int64_t{1048576}; }),
            "Downloaded: 4,50 MB/ 704,82 MB  0,63%  Speed: 1,00 MB/S  Estimated time: 00:11:40");
  EXPECT_EQ(line.FinishedText(),
            "Downloaded: 704,82 MB/ 704,82 MB  100%  Speed: 0 KB/S  Estimated time: 0:00:00");
}

TEST(ProgressLine, FinishedTextIsTheWholeSizeAtHundredPercent) {
  const TProgressLine line(kTotal, ".");
  EXPECT_EQ(line.FinishedText(),
            "Downloaded: 704.82 MB/ 704.82 MB  100%  Speed: 0 KB/S  Estimated time: 0:00:00");
}

}  // namespace
}  // namespace fetchwell
