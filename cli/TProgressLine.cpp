/*
 * Builds the progress line text from the received bytes and two cached texts, speed and remaining
 * time. The cached texts change only when ApplyRate gets a positive rate; otherwise they keep
 * their last values.
 */
#include "cli/TProgressLine.h"

#include <utility>

#include "engine/uFormat.h"

namespace fetchwell {

TProgressLine::TProgressLine(int64_t total, std::string decimalSeparator)
    : total_(total),
      separator_(std::move(decimalSeparator)),
      speed_(FormatRate(0, separator_)),
      remaining_(FormatDuration(0)) {}

std::string TProgressLine::Text(int64_t received) const {
  // The position is in hundredths of a percent; half the total gives 5000.
  const auto position =
      static_cast<int64_t>(static_cast<double>(received) / static_cast<double>(total_) * 10000);
  return "Downloaded: " + FormatSize(received, separator_) + "/ " + FormatSize(total_, separator_) +
         "  " + FormatHundredths(position, separator_) + "%  Speed: " + speed_ +
         "  Estimated time: " + remaining_;
}

std::string TProgressLine::FinishedText() const {
  return "Downloaded: " + FormatSize(total_, separator_) + "/ " + FormatSize(total_, separator_) +
         "  100%  Speed: 0 KB/S  Estimated time: 0:00:00";
}

void TProgressLine::ApplyRate(int64_t received, int64_t rate) {
  // A zero or negative rate keeps the previous speed and time texts.
  if (rate <= 0) return;
  // The whole seconds left come from integer division: 100,000,000 bytes left at 2,000,000 bytes
  // per second gives 50.
  remaining_ = FormatDuration(static_cast<int32_t>((total_ - received) / rate));
  speed_ = FormatRate(rate, separator_);
}

}  // namespace fetchwell
