// The terminal's progress line, with the texts of the window's counters.
#pragma once

#include <cstdint>
#include <string>

namespace fetchwell {

class TProgressLine {
 public:
  TProgressLine(int64_t total, std::string decimalSeparator);

  // Every second: the received bytes. Every third call the rate is sampled from rateSample,
  // which returns bytes per second; a rate of 0 keeps the last speed and time texts.
  template <typename SampleRate>
  std::string Tick(int64_t received, SampleRate rateSample) {
    tickPhase_ = tickPhase_ % 3 + 1;
    if (tickPhase_ == 3) ApplyRate(received, rateSample());
    return Text(received);
  }
  std::string Text(int64_t received) const;
  std::string FinishedText() const;

 private:
  void ApplyRate(int64_t received, int64_t rate);

  const int64_t total_;
  const std::string separator_;
  int tickPhase_ = 1;
  std::string speed_;
  std::string remaining_;
};

}  // namespace fetchwell
