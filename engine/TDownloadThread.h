// A block download worker: one per usable mirror URL. Each pass has the save thread assign it
// a run of missing blocks (the lowest free one and those after it, as many as the mirror
// brings in a few seconds), asks the mirror for the whole run in one ranged request and, as
// the response streams, fills one slot per block and hands each full slot to the save thread
// before claiming the next block. The mirror's line thus never waits a round trip between
// blocks. A run ends early where its next block was given to someone else.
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
#include "engine/TRecentRate.h"
#include "engine/TSaveThread.h"
#include "platform/THttpClient.h"
#include "platform/TThread.h"

namespace fetchwell {

class TDownloadThread : public TThread {
 public:
  // Created suspended: it starts work with the first Resume after Start.
  // rates holds one meter per worker index; this worker feeds its own and reads the others'
  // to decide how much of another run to take over. None: a table of its own. connection,
  // when given, is an open connection to the mirror (the probe's) to go on with.
  TDownloadThread(int32_t index, std::string url, std::shared_ptr<TPatchsManager> pool,
                  std::shared_ptr<TSaveThread> saver, TEngineOptions options = {},
                  std::weak_ptr<TEngineEvents> events = {},
                  std::shared_ptr<const TMirrorRates> rates = {},
                  std::shared_ptr<THttpClient> connection = {});

  int32_t Index() const { return index_; }
  const std::string& Url() const { return url_; }
  // This mirror's recent receiving rate (its takeovers included).
  const TRecentRate& Rate() const { return *rate_; }
  bool Busy() const;
  // The block being fetched: its number and the bytes of it in the slot so far.
  struct TBlockInFlight {
    int32_t BlockNo = 0;
    int64_t Received = 0;
    int64_t Length = 0;
  };
  std::optional<TBlockInFlight> BlockInFlight() const;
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
  // The takeover is over (the block handed on, or given back): the worker leaves the slot
  // alone and goes on with its next pass (still suspended by any pause). Safe to call twice.
  void ReleaseTakeover();

  // The takeover failed before it had the whole block: the worker gets its slot back as it
  // left it and goes on with its own request (still suspended by any pause).
  void GiveBackTakeover();
  // A takeover from this worker's mirror failed: the mirror is not asked to take over blocks
  // again until it has delivered a whole block itself.
  void NoteTakeoverFailed() { takeoverFailed_.store(true); }
  bool TakeoverFailed() const { return takeoverFailed_.load(); }

  // The save thread's judgment of a block this worker's mirror sent.
  void RecordVerdict(TBlockVerdict verdict);

 protected:
  void Execute() override;
  bool MustStayParked() const override;

 private:
  bool SafePoint();
  void LeaveAbandonedSlot();
  void IdleWhileAllInTransit();
  int32_t RunLength() const;
  int32_t ShareOfRun(int32_t owner, int32_t held) const;
  void BeginBlock(int32_t slotIndex, int32_t blockNo);
  // Fetches the run up to runLast_; true when every block it kept arrived whole.
  bool FetchRun();
  // The response's body goes here: into the current block's slot, the next block claimed
  // when one is full. Returns the bytes kept; fewer stop the request.
  size_t TakeBody(const char* data, size_t size);
  bool StartNextBlockOfRun();
  // Hands over the block in hand at the end of a pass, if any; false when it is no longer
  // this worker's to hand over.
  bool EndPass(bool complete);
  bool HandOver(int32_t slotIndex, TPatchRec& slot, bool complete);
  void AfterPass(bool complete);
  void Drop(const std::string& why);

  const int32_t index_;
  const std::string url_;
  const std::shared_ptr<TPatchsManager> pool_;
  const std::shared_ptr<TSaveThread> saver_;
  const TEngineOptions options_;
  const std::weak_ptr<TEngineEvents> events_;
  // This thread's alone once started, one connection for every request.
  const std::shared_ptr<THttpClient> client_;

  // Guarded by the state mutex (StateMutex()).
  bool busy_ = false;
  bool takenOver_ = false;
  int32_t blockNo_ = 0;
  int64_t blockLength_ = 0;
  // Set when a takeover ended: the slot is no longer this worker's. Read lock-free at safe
  // points, cleared at the top of the next pass.
  std::atomic<bool> abandon_{false};

  const std::shared_ptr<const TMirrorRates> rates_;
  const std::shared_ptr<TRecentRate> rate_;  // this mirror's entry of rates_

  std::atomic<int32_t> slotIndex_{-1};
  std::atomic<int64_t> blockReceived_{0};
  std::atomic<int64_t> totalReceived_{0};
  std::atomic<int64_t> requestCount_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> takeoverFailed_{false};
  std::atomic<int32_t> corruptInRow_{0};

  // The worker thread's own.
  int32_t runLast_ = 0;       // the last block of the run being fetched
  int64_t requestBytes_ = 0;  // body bytes of the current request
  bool runCutShort_ = false;  // the run's next block went to someone else
  bool slotLost_ = false;     // a takeover took the block in hand during the request
  int32_t failedPassesInRow_ = 0;
  std::chrono::steady_clock::time_point failingSince_{};
  std::string lastFailure_;  // why the last pass ended without its block
  THttpClient::TBodySink bodySink_;
};

}  // namespace fetchwell
