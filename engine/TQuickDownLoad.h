// An end-game takeover thread: finishes one slow worker's block over its own connection to
// an idle faster worker's mirror, from the first byte the slow worker has not yet placed in
// the slot, then hands the slot to the save thread as a worker would and lets the slow worker
// go back to work. One request, then it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/TDownloadThread.h"
#include "engine/TEngineOptions.h"
#include "engine/TPatchsManager.h"
#include "engine/TRecentRate.h"
#include "engine/TSaveThread.h"
#include "platform/TThread.h"

namespace fetchwell {

class TQuickDownLoad : public TThread {
 public:
  // worker has been marked taken over (TDownloadThread::TakeOver) for slotIndex/blockNo;
  // url and fastIndex name the fastest worker's mirror. Created running once started.
  // fastRate, when given, is the fast mirror's rate meter, fed with this request's bytes;
  // fastWorker, when given, hears of a failure.
  TQuickDownLoad(std::string url, int32_t fastIndex, std::shared_ptr<TDownloadThread> worker,
                 int32_t slotIndex, int32_t blockNo, std::shared_ptr<TPatchsManager> pool,
                 std::shared_ptr<TSaveThread> saver, TEngineOptions options = {},
                 std::shared_ptr<TRecentRate> fastRate = {},
                 std::weak_ptr<TDownloadThread> fastWorker = {});
  int32_t FastIndex() const { return fastIndex_; }

  const std::string& Url() const { return url_; }
  int32_t SlotIndex() const { return slotIndex_; }
  int32_t BlockNo() const { return blockNo_; }
  const std::shared_ptr<TDownloadThread>& Worker() const { return worker_; }
  // The slot went to the save thread; its verdict decides the worker's fate.
  bool HandedOn() const { return handedOn_.load(); }
  // Bytes of the block that were already in the slot; -1 until known.
  int64_t Offset() const { return offset_.load(); }
  // Bytes of the block in the slot so far (the worker's and this thread's); -1 until known.
  int64_t BlockBytes() const { return blockBytes_.load(); }
  // The fast mirror's rate meter, fed by this thread.
  const TRecentRate& FastRate() const { return *fastRate_; }

 protected:
  void Execute() override;

 private:
  bool Fetch(TPatchRec& slot, int64_t offset);
  void HandOn(TPatchRec& slot, int32_t filler);
  void OnWork(int64_t cumulative);

  const std::string url_;
  const int32_t fastIndex_;
  const std::shared_ptr<TDownloadThread> worker_;
  const int32_t slotIndex_;
  const int32_t blockNo_;
  const std::shared_ptr<TPatchsManager> pool_;
  const std::shared_ptr<TSaveThread> saver_;
  const TEngineOptions options_;
  const std::shared_ptr<TRecentRate> fastRate_;
  const std::weak_ptr<TDownloadThread> fastWorker_;
  std::atomic<bool> handedOn_{false};
  std::atomic<int64_t> offset_{-1};
  std::atomic<int64_t> blockBytes_{-1};
  int64_t lastWorkCount_ = 0;  // this thread's own
};

}  // namespace fetchwell
