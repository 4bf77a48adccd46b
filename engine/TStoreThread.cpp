#include "engine/TStoreThread.h"

#include <chrono>

#include "engine/TSaveThread.h"

namespace fetchwell {

namespace {
// How long the idle store thread waits for a slot before it looks at its termination flag.
constexpr std::chrono::milliseconds kIdleWait{50};
}  // namespace

TStoreThread::TStoreThread(TSaveThread& saver, std::unique_ptr<TPartialFile> partialFile,
                           std::shared_ptr<TMessageSink> sink, std::shared_ptr<TPatchsManager> pool,
                           TEngineOptions options)
    : TThread(false),
      saver_(saver),
      sink_(std::move(sink)),
      pool_(std::move(pool)),
      options_(options),
      partialFile_(std::move(partialFile)) {}

TStoreThread::~TStoreThread() = default;

void TStoreThread::QueueVerified(int32_t slotIndex) {
  verifiedQueue_.Push(slotIndex);
}

void TStoreThread::Execute() {
  // A file stored whole before an earlier run could finish it is completed at once.
  if (AllStored()) Finish();
  while (!Terminated() && !done_.load()) {
    const int32_t slotIndex = verifiedQueue_.TakeWithin(kIdleWait);
    if (slotIndex >= 0) StoreSlot(slotIndex);
  }
  // Closing here drops the file's lock, so a later download can open the file at once.
  partialFile_.reset();
}

void TStoreThread::StoreSlot(int32_t slotIndex) {
  TPatchRec& slot = pool_->Slot(slotIndex);
  const int32_t blockNo = slot.BlockNo;
  const int32_t filler = slot.Filler;
  std::string storeError;
  bool stored = true;
  try {
    // Data first, then the status byte: a stop in between leaves the block missing on disk.
    partialFile_->StoreBlock(slot.Stream, slot.StartPos, blockNo);
  } catch (const std::exception& error) {
    storeError = error.what();
    stored = false;
  }
  saver_.SetBlockStatus(blockNo, stored ? '2' : '0');
  pool_->ReleaseSlot(slotIndex);
  Tell(filler, blockNo, stored ? TBlockVerdict::Stored : TBlockVerdict::StoreFailed);

  if (stored) {
    failuresInRow_ = 0;
    // The file counts each block once, even one that was handed in twice.
    if (AllStored()) Finish();
  } else if (++failuresInRow_ >= options_.StoreAttempts) {
    GiveUpStoring(storeError);
  }
}

bool TStoreThread::AllStored() const {
  return partialFile_->StoredCount() == partialFile_->Target().BlockCount;
}

void TStoreThread::Finish() {
  done_.store(true);
  const TFinishOutcome outcome = partialFile_->FinishFile();
  if (outcome.Ok) {
    sink_->Post(WM_DOWNLOADFINISH, 0, outcome.FinalPath);
    return;
  }
  sink_->Post(WM_DOWNLOADERROR, deFinish, outcome.Error);
  if (auto events = events_.lock()) events->SaveStopped();
}

void TStoreThread::GiveUpStoring(const std::string& reason) {
  done_.store(true);
  sink_->Post(WM_DOWNLOADERROR, deStore, reason);
  if (auto events = events_.lock()) events->SaveStopped();
}

void TStoreThread::Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict) {
  if (auto events = events_.lock()) events->BlockJudged(filler, blockNo, verdict);
}

}  // namespace fetchwell
