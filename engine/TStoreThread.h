// The store thread: writes verified blocks into the partial file while the save thread goes
// on digesting the next slots, so one core's digest work is the only serial step of a
// download. It owns the partial file once it runs and completes it after the last block.
//
// Durability: a written block's "2" reaches the file only after a sync made its data durable.
// Syncs are batched (CommitEvery bytes or CommitAfter since the first waiting block), and done
// at once when asked (Pause, Exit, a stopping signal) and before the thread ends. The save
// thread's in-memory map says "stored" as soon as the data is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // A batch is synced once it holds this many bytes or its first block waited this long.
  static constexpr int64_t CommitEvery = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds CommitAfter{1000};
  // How often the partial name is checked to still lead to the open file.
  static constexpr std::chrono::milliseconds PlaceCheckEvery{1000};

  // Created by the save thread, which outlives it and joins it before its own body ends.
  TStoreThread(TSaveThread& saver, std::unique_ptr<TPartialFile> partialFile,
               std::shared_ptr<TMessageSink> sink, std::shared_ptr<TPatchsManager> pool,
               TEngineOptions options);
  ~TStoreThread() override;

  void SetEvents(std::weak_ptr<TEngineEvents> events) { events_ = std::move(events); }

  // Takes a slot whose block passed verification. The slot stays taken until its block is
  // written (or the write failed), so the pool's fixed size bounds what waits here.
  void QueueVerified(int32_t slotIndex);

  // Asks for the written blocks' sync and "2"s now; returns at once.
  void RequestCommit();
  // Asks for it and waits until it is done, the thread ended, or wait passed. True unless
  // the wait ran out.
  bool CommitNow(std::chrono::milliseconds wait);

  // Set once the file was finished (whatever the outcome) or storing was given up.
  bool Done() const { return done_.load(); }

 protected:
  void Execute() override;

 private:
  void StoreSlot(int32_t slotIndex);
  bool AllStored() const;
  void Finish();
  void GiveUpStoring(int64_t error, const std::string& reason);
  void Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict);
  // Commits when asked, when the batch is big or old enough; answers the askers.
  void CommitIfDue();
  void CheckPlaceIfDue();
  // Answers every commit asked so far (done, or nothing more will be done).
  void AnswerCommits(uint64_t upTo);

  TSaveThread& saver_;  // for the in-memory status map
  const std::shared_ptr<TMessageSink> sink_;
  const std::shared_ptr<TPatchsManager> pool_;
  const TEngineOptions options_;
  std::weak_ptr<TEngineEvents> events_;  // set before Start

  TSlotQueue verifiedQueue_;  // verified slots waiting to be written

  // Guards commitsAsked_, commitsAnswered_ and ended_; never held during file I/O.
  std::mutex commitLock_;
  std::condition_variable commitAnswered_;
  uint64_t commitsAsked_ = 0;
  uint64_t commitsAnswered_ = 0;
  bool ended_ = false;

  // This thread's own once it runs (the creating thread's before).
  std::unique_ptr<TPartialFile> partialFile_;
  std::optional<std::chrono::steady_clock::time_point> batchSince_;
  std::chrono::steady_clock::time_point lastPlaceCheck_{};
  int32_t failuresInRow_ = 0;
  std::atomic<bool> done_{false};
};

}  // namespace fetchwell
