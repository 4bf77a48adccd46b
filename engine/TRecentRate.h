// A mirror's recent receiving rate: bytes over receiving time in about the last three seconds
// of receiving. Time between requests does not count, so a mirror that sat idle keeps the
// rate it last showed; the wait from a request to its first byte does count, since that is
// what a block costs on that mirror. Written by the mirror's own fetching threads, read by
// whoever balances the end game.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace fetchwell {

class TRecentRate {
 public:
  using Clock = std::chrono::steady_clock;

  // A request was sent: receiving time runs from now.
  void RequestSent(Clock::time_point now = Clock::now());
  // Body bytes arrived.
  void Received(int64_t bytes, Clock::time_point now = Clock::now());
  // The request ended: the time until the next one is idle, not receiving.
  void RequestEnded(Clock::time_point now = Clock::now());

  // Bytes per second over the recent window; 0 before any byte arrived.
  int64_t BytesPerSecond() const;
  // What to expect of a block in flight now: the recent rate with the time since the last
  // byte counted as receiving time, and 0 once nothing arrived for `silence`.
  int64_t BytesPerSecondNow(std::chrono::milliseconds silence,
                            Clock::time_point now = Clock::now()) const;
  // Time from the last request to its first byte (a round trip and the mirror's think time);
  // zero before the first byte arrived.
  Clock::duration FirstByteDelay() const;

 private:
  struct TSpan {
    Clock::duration Time{};
    int64_t Bytes = 0;
  };
  void AddLocked(Clock::duration time, int64_t bytes);
  int64_t RateLocked(Clock::duration pending) const;

  static constexpr int64_t kUnmeasurablyFast = int64_t{1} << 40;

  static constexpr Clock::duration kWindow = std::chrono::seconds(3);

  mutable std::mutex lock_;  // a leaf lock: nothing else is taken while it is held
  std::deque<TSpan> spans_;
  Clock::duration windowTime_{};
  int64_t windowBytes_ = 0;
  bool receiving_ = false;
  bool firstByteSeen_ = false;
  Clock::time_point lastEvent_{};  // the request's start or its last byte
  Clock::duration firstByteDelay_{};
};

// One rate per worker, by worker index: a mirror's worker and the takeovers it serves feed it.
using TMirrorRates = std::vector<std::shared_ptr<TRecentRate>>;

}  // namespace fetchwell
