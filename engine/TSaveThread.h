// The save thread: the single owner of the download's state, the partial file and the
// in-memory block status map. Workers ask it for blocks, report received bytes and hand it
// filled slots; it verifies each slot's block against the digest table, one at a time, and
// hands the good ones to its store thread, which writes them while the next is verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TEngineEvents.h"
#include "engine/TEngineOptions.h"
#include "engine/TPartialFile.h"
#include "engine/TPatchsManager.h"
#include "engine/TSlotQueue.h"
#include "engine/TStoreThread.h"
#include "engine/uConsts.h"
#include "integrity/uFileMD5.h"
#include "platform/TMessageSink.h"
#include "platform/TThread.h"

namespace fetchwell {

class TSaveThread : public TThread {
 public:
  // Opens or creates the partial file on the calling thread: TPartialFileError (and any file
  // error) reaches the caller. The thread is not started yet (Start).
  TSaveThread(std::shared_ptr<TMessageSink> sink, std::string partialPath, const TTarget& target,
              std::shared_ptr<TPatchsManager> pool, TEngineOptions options = {});
  ~TSaveThread() override;

  void SetEvents(std::weak_ptr<TEngineEvents> events);

  // Gives the slot the missing block with the lowest number that no run holds and marks it in
  // transit, or sets StartPos to -1 (none to hand out, some in transit or held by runs) or -2
  // (every block stored). The first call that finds none to hand out posts WM_ADJUSTURL. A run
  // of one block, for no worker in particular.
  void AssignBlock(TPatchRec& slot);

  // Runs: one request brings several consecutive blocks. A run's first block is claimed like
  // AssignBlock's; the missing blocks after it are held for the run's worker, kept from
  // everyone else, and claimed one by one as the response reaches them.
  //
  // How many of an owner's `held` blocks (counted from the end of its run) the asking worker
  // may take over, 0 for none: a run that would end long after the asker could fetch its
  // tail gives that tail up.
  using TShareOfRun = std::function<int32_t(int32_t owner, int32_t held)>;
  // Claims the first block of a new run for `worker` into the slot (as above) and holds
  // up to maxBlocks - 1 missing blocks after it; when every missing block is held by other
  // runs, takes `shareOf` the run that gives up the most instead. Returns the run's last
  // block number; the slot's StartPos says -1 or -2 as above when nothing was claimed.
  int32_t AssignBlock(TPatchRec& slot, int32_t worker, int32_t maxBlocks,
                      const TShareOfRun& shareOf);
  // Claims blockNo into the slot when it is still missing and held for `worker`.
  bool ClaimHeld(int32_t worker, int32_t blockNo, TPatchRec& slot);
  // Lets go of every block still held for `worker` (its request ended).
  void ReleaseHeld(int32_t worker);
  // Blocks held for `worker` and not yet claimed.
  int32_t HeldCount(int32_t worker) const;

  // The most bytes one request holds of a block in transit so far; the received counter
  // counts them until the block is stored or given back.
  void NoteBlockBytes(int32_t blockNo, int64_t bytes);
  // Stored bytes plus the bytes held for blocks in transit; below the target's size until
  // every block is stored.
  int64_t GetReceived() const;
  // Every body byte that arrived, duplicates and rejected blocks included: only grows, for
  // rates.
  void CountArrived(int64_t bytes) { arrived_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t Arrived() const { return arrived_.load(std::memory_order_relaxed); }
  const TTarget& Target() const { return target_; }
  void QueueFinished(int32_t slotIndex);
  // Sets a block's character of the in-memory map ("0", "1" or "2").
  void SetBlockStatus(int32_t blockNo, char status);
  char BlockStatus(int32_t blockNo) const;
  std::string StatusMap() const;

  // Set once the file was finished (whatever the outcome) or storing was given up.
  bool Done() const { return store_->Done(); }

  // The store thread's commit of the written blocks (sync, then their "2"s): asked without
  // waiting, or asked and waited for at most `wait` (true unless the wait ran out).
  void RequestCommit() { store_->RequestCommit(); }
  bool CommitNow(std::chrono::milliseconds wait) { return store_->CommitNow(wait); }

 protected:
  void Execute() override;

 private:
  void ProcessSlot(int32_t slotIndex);
  TBlockVerdict Verify(TPatchRec& slot);
  void Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict);
  // Marks block index `index` in transit and points the slot at it.
  void ClaimLocked(size_t index, TPatchRec& slot);
  // The first index of a missing block no run holds; -1 when none. Sets `waiting` when some
  // block is in transit or held.
  int32_t FirstFreeLocked(bool& waiting) const;
  void PostAdjustOnceLocked();
  void ReleaseHeldLocked(int32_t worker);
  // Takes the tail of the run that gives up the most for `worker`; false when none does.
  bool TakeShareLocked(int32_t worker, TPatchRec& slot, const TShareOfRun& shareOf,
                       int32_t& runLast);

  const std::shared_ptr<TMessageSink> sink_;
  const TTarget target_;
  const std::shared_ptr<TPatchsManager> pool_;
  std::weak_ptr<TEngineEvents> events_;  // set before Start

  TSlotQueue finishedQueue_;  // filled slots waiting for their digest

  std::atomic<int64_t> arrived_{0};

  // Guards everything below up to the digests. Held only for map scans and single updates.
  mutable std::mutex mapLock_;
  std::string statusMap_;
  bool adjustPosted_ = false;
  // By block index: the worker whose run holds a missing block, or -1.
  std::vector<int32_t> heldFor_;
  // By block index: the most bytes one request holds of a block in transit.
  std::vector<int64_t> inTransitBytes_;
  int64_t inTransitSum_ = 0;
  int64_t storedBytes_ = 0;

  // The save thread's own once it runs (the creating thread's before).
  TFileMD5 digests_;
  // Writes what this thread verified; owns the partial file. Started and joined by Execute.
  std::shared_ptr<TStoreThread> store_;
};

}  // namespace fetchwell
