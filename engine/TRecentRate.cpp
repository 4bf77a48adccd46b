#include "engine/TRecentRate.h"

namespace fetchwell {

void TRecentRate::RequestSent(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  receiving_ = true;
  firstByteSeen_ = false;
  lastEvent_ = now;
}

void TRecentRate::Received(int64_t bytes, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!receiving_) {  // bytes without a request noted: start the clock here
    receiving_ = true;
    firstByteSeen_ = true;
    lastEvent_ = now;
  }
  if (!firstByteSeen_) {
    firstByteSeen_ = true;
    firstByteDelay_ = now - lastEvent_;
  }
  AddLocked(now - lastEvent_, bytes);
  lastEvent_ = now;
}

void TRecentRate::RequestEnded(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!receiving_) return;
  // A request that ended in silence (a stall until the time-out) counts its silence, so a
  // mirror that stopped sending does not keep the rate it had before.
  AddLocked(now - lastEvent_, 0);
  receiving_ = false;
}

void TRecentRate::AddLocked(Clock::duration time, int64_t bytes) {
  spans_.push_back({time, bytes});
  windowTime_ += time;
  windowBytes_ += bytes;
  // Keep just over the window, so the rate always spans at least its length once known.
  while (spans_.size() > 1 && windowTime_ - spans_.front().Time >= kWindow) {
    windowTime_ -= spans_.front().Time;
    windowBytes_ -= spans_.front().Bytes;
    spans_.pop_front();
  }
}

int64_t TRecentRate::RateLocked(Clock::duration pending) const {
  if (windowBytes_ <= 0) return 0;
  const double seconds = std::chrono::duration<double>(windowTime_ + pending).count();
  // Bytes with no measurable time between them: faster than anything measurable.
  if (seconds <= 1e-6) return kUnmeasurablyFast;
  return static_cast<int64_t>(static_cast<double>(windowBytes_) / seconds);
}

int64_t TRecentRate::BytesPerSecond() const {
  std::lock_guard<std::mutex> hold(lock_);
  return RateLocked(Clock::duration::zero());
}

int64_t TRecentRate::BytesPerSecondNow(std::chrono::milliseconds silence,
                                       Clock::time_point now) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!receiving_) return RateLocked(Clock::duration::zero());
  // The silence since the last byte counts too, so a mirror slowing down shows it at once.
  const Clock::duration pending = now - lastEvent_;
  if (pending >= silence) return 0;
  return RateLocked(pending);
}

TRecentRate::Clock::duration TRecentRate::FirstByteDelay() const {
  std::lock_guard<std::mutex> hold(lock_);
  return firstByteDelay_;
}

}  // namespace fetchwell
