// A block download worker: one per usable mirror URL. Each pass takes a free slot, has the
// save thread assign it the lowest missing block, fetches that block's range from the mirror
// into the slot and hands the slot to the save thread.
//
// States, all under the thread's one state mutex and condition variable: running; park
// requested (suspend count above zero, or a takeover holds it); parked (stopped at a safe
// point: the top of a pass, or inside a request before a piece of body is taken and about once
// a second on a silent connection); taken over (a takeover thread owns its slot). A parked
// worker's BlockReceived equals the bytes of its block in the slot's stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/TEngineEvents.h"
#include "engine/TEngineOptions.h"
#include "engine/TPatchsManager.h"
#include "engine/TSaveThread.h"
#include "platform/THttpClient.h"
#include "platform/TThread.h"

namespace fetchwell {

class TDownloadThread : public TThread {
 public:
  // Created suspended: it starts work with the first Resume after Start.
  TDownloadThread(int32_t index, std::string url, std::shared_ptr<TPatchsManager> pool,
                  std::shared_ptr<TSaveThread> saver, TEngineOptions options = {},
                  std::weak_ptr<TEngineEvents> events = {});

  int32_t Index() const { return index_; }
  const std::string& Url() const { return url_; }
  // Lifetime receiving rate in bytes per second, recomputed after each block; 0 before.
  int64_t Speed() const { return speed_.load(); }
  bool Busy() const;
  int32_t SlotIndex() const { return slotIndex_.load(); }
  int64_t BlockReceived() const { return blockReceived_.load(); }
  int64_t TotalReceived() const { return totalReceived_.load(); }
  bool Dropped() const { return dropped_.load(); }
  bool TakenOver() const;
  int64_t RequestCount() const { return requestCount_.load(); }

  // The end-game takeover. When the worker is fetching a block, marks it taken over, clears
  // Busy and suspends it (counted); returns the slot index and block number, or nothing when
  // the worker is not busy. Never waits.
  struct TTakeoverTicket {
    int32_t SlotIndex = -1;
    int32_t BlockNo = 0;
  };
  std::optional<TTakeoverTicket> TakeOver();
  // Run by the takeover thread: waits until the worker has parked and will not touch its slot
  // again, then gives the bytes of the block already in the slot. Nothing when `giveUp` says so
  // first, or the worker ends.
  std::optional<int64_t> WaitForHandOff(const std::function<bool()>& giveUp);
  // The takeover is over without the block stored: the worker leaves the slot alone and
  // goes on with its next pass (still suspended by any pause). Safe to call twice.
  void ReleaseTakeover();

  // The save thread's judgment of a block this worker's mirror sent.
  void RecordVerdict(TBlockVerdict verdict);

 protected:
  void Execute() override;
  bool MustStayParked() const override;

 private:
  bool SafePoint();
  void LeaveAbandonedSlot();
  void BeginBlock(int32_t slotIndex, int32_t blockNo);
  bool FetchBlock(TPatchRec& slot);
  bool HandOver(int32_t slotIndex, TPatchRec& slot, bool complete);
  void AfterPass(bool complete);
  void OnWork(int64_t cumulative);
  void Drop(const std::string& why);

  const int32_t index_;
  const std::string url_;
  const std::shared_ptr<TPatchsManager> pool_;
  const std::shared_ptr<TSaveThread> saver_;
  const TEngineOptions options_;
  const std::weak_ptr<TEngineEvents> events_;
  THttpClient client_;  // this thread's alone, one connection for every request

  // Guarded by the state mutex (StateMutex()).
  bool busy_ = false;
  bool takenOver_ = false;
  int32_t blockNo_ = 0;
  // Set when a takeover ended: the slot is no longer this worker's. Read lock-free at safe
  // points, cleared at the top of the next pass.
  std::atomic<bool> abandon_{false};

  std::atomic<int32_t> slotIndex_{-1};
  std::atomic<int64_t> blockReceived_{0};
  std::atomic<int64_t> totalReceived_{0};
  std::atomic<int64_t> speed_{0};
  std::atomic<int64_t> requestCount_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<int32_t> corruptInRow_{0};

  // The worker thread's own.
  int64_t lastWorkCount_ = 0;
  int64_t activeMicros_ = 0;
  std::chrono::steady_clock::time_point lastEventTime_;
  int32_t failedPassesInRow_ = 0;
  std::string lastFailure_;  // why the last pass ended without its block
};

}  // namespace fetchwell
