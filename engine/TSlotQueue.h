// Slot indexes handed from one engine thread to the next, oldest first. Only queue operations
// happen under its lock: never a digest or file I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace fetchwell {

class TSlotQueue {
 public:
  void Push(int32_t slotIndex) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      indexes_.push_back(slotIndex);
    }
    queued_.notify_one();
  }

  // The oldest index, or -1 when none arrived within `wait` (so the taker can look at its
  // termination flag now and then).
  int32_t TakeWithin(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(lock_);
    queued_.wait_for(lock, wait, [this] { return !indexes_.empty(); });
    if (indexes_.empty()) return -1;
    const int32_t slotIndex = indexes_.front();
    indexes_.pop_front();
    return slotIndex;
  }

 private:
  std::mutex lock_;  // guards indexes_
  std::condition_variable queued_;
  std::deque<int32_t> indexes_;
};

}  // namespace fetchwell
