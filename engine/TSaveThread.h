// The save thread: the single owner of the download's state, the partial file and the
// in-memory block status map. Workers ask it for blocks, report received bytes and hand it
// filled slots; it verifies each slot's block against the digest table, one at a time, and
// hands the good ones to its store thread, which writes them while the next is verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

  // Gives the slot the missing block with the lowest number and marks it in transit, or sets
  // StartPos to -1 (none missing, some in transit) or -2 (every block stored). The first call
  // that finds no missing block posts WM_ADJUSTURL.
  void AssignBlock(TPatchRec& slot);
  // Adds delta to the received counter, held below the target's size.
  void AddReceived(int64_t delta);
  int64_t GetReceived() const;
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

  const std::shared_ptr<TMessageSink> sink_;
  const TTarget target_;
  const std::shared_ptr<TPatchsManager> pool_;
  std::weak_ptr<TEngineEvents> events_;  // set before Start

  TSlotQueue finishedQueue_;  // filled slots waiting for their digest

  // Guards received_.
  mutable std::mutex receivedLock_;
  int64_t received_ = 0;

  // Guards statusMap_ and adjustPosted_. Held only for map scans and single updates.
  mutable std::mutex mapLock_;
  std::string statusMap_;
  bool adjustPosted_ = false;

  // The save thread's own once it runs (the creating thread's before).
  TFileMD5 digests_;
  // Writes what this thread verified; owns the partial file. Started and joined by Execute.
  std::shared_ptr<TStoreThread> store_;
};

}  // namespace fetchwell
