// The store thread: writes verified blocks into the partial file while the save thread goes
// on digesting the next slots, so one core's digest work is the only serial step of a
// download. It owns the partial file once it runs and completes it after the last block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/TEngineEvents.h"
#include "engine/TEngineOptions.h"
#include "engine/TPartialFile.h"
#include "engine/TPatchsManager.h"
#include "engine/TSlotQueue.h"
#include "platform/TMessageSink.h"
#include "platform/TThread.h"

namespace fetchwell {

class TSaveThread;

class TStoreThread : public TThread {
 public:
  // Created by the save thread, which outlives it and joins it before its own body ends.
  TStoreThread(TSaveThread& saver, std::unique_ptr<TPartialFile> partialFile,
               std::shared_ptr<TMessageSink> sink, std::shared_ptr<TPatchsManager> pool,
               TEngineOptions options);
  ~TStoreThread() override;

  void SetEvents(std::weak_ptr<TEngineEvents> events) { events_ = std::move(events); }

  // Takes a slot whose block passed verification. The slot stays taken until its block is
  // written (or the write failed), so the pool's fixed size bounds what waits here.
  void QueueVerified(int32_t slotIndex);

  // Set once the file was finished (whatever the outcome) or storing was given up.
  bool Done() const { return done_.load(); }

 protected:
  void Execute() override;

 private:
  void StoreSlot(int32_t slotIndex);
  bool AllStored() const;
  void Finish();
  void GiveUpStoring(const std::string& reason);
  void Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict);

  TSaveThread& saver_;  // for the in-memory status map
  const std::shared_ptr<TMessageSink> sink_;
  const std::shared_ptr<TPatchsManager> pool_;
  const TEngineOptions options_;
  std::weak_ptr<TEngineEvents> events_;  // set before Start

  TSlotQueue verifiedQueue_;  // verified slots waiting to be written

  // This thread's own once it runs (the creating thread's before).
  std::unique_ptr<TPartialFile> partialFile_;
  int32_t failuresInRow_ = 0;
  std::atomic<bool> done_{false};
};

}  // namespace fetchwell
