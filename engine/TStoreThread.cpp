#include "engine/TStoreThread.h"

#include "engine/TSaveThread.h"

namespace fetchwell {

namespace {
// How long the idle store thread waits for a slot before it looks at its flags and its batch.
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

void TStoreThread::RequestCommit() {
  std::lock_guard<std::mutex> lock(commitLock_);
  ++commitsAsked_;
}

bool TStoreThread::CommitNow(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(commitLock_);
  const uint64_t ticket = ++commitsAsked_;
  return commitAnswered_.wait_for(lock, wait, [&] { return ended_ || commitsAnswered_ >= ticket; });
}

void TStoreThread::Execute() {
  // A file stored whole before an earlier run could finish it is completed at once.
  if (AllStored()) Finish();
  while (!Terminated() && !done_.load()) {
    const int32_t slotIndex = verifiedQueue_.TakeWithin(kIdleWait);
    if (slotIndex >= 0) StoreSlot(slotIndex);
    if (!done_.load()) CommitIfDue();
    if (!done_.load()) CheckPlaceIfDue();
  }
  // An orderly stop keeps every block written so far.
  if (!done_.load() && partialFile_->PendingCount() > 0) {
    try {
      partialFile_->CommitStored();
    } catch (const std::exception&) {
      // Their "2"s stay "0" on disk: the next run fetches those blocks again.
    }
  }
  // Closing here drops the file's lock, so a later download can open the file at once.
  partialFile_.reset();
  std::lock_guard<std::mutex> lock(commitLock_);
  ended_ = true;
  commitAnswered_.notify_all();
}

void TStoreThread::StoreSlot(int32_t slotIndex) {
  TPatchRec& slot = pool_->Slot(slotIndex);
  const int32_t blockNo = slot.BlockNo;
  const int32_t filler = slot.Filler;
  std::string storeError;
  bool stored = true;
  try {
    // The data now; its "2" after the batch's sync.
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
    if (!batchSince_) batchSince_ = std::chrono::steady_clock::now();
    // The file counts each block once, even one that was handed in twice.
    if (AllStored()) Finish();
  } else if (++failuresInRow_ >= options_.StoreAttempts) {
    GiveUpStoring(deStore, storeError);
  }
}

void TStoreThread::CommitIfDue() {
  uint64_t asked = 0;
  {
    std::lock_guard<std::mutex> lock(commitLock_);
    asked = commitsAsked_;
    if (asked == commitsAnswered_) asked = 0;
  }
  const bool waiting = partialFile_->PendingCount() > 0;
  const bool due =
      waiting && (asked != 0 || partialFile_->PendingBytes() >= CommitEvery ||
                  (batchSince_ && std::chrono::steady_clock::now() - *batchSince_ >= CommitAfter));
  if (due) {
    try {
      partialFile_->CommitStored();
      batchSince_.reset();
    } catch (const std::exception& error) {
      // After a failed sync the kernel may have dropped the written pages: nothing written
      // since the last good sync can be trusted, so storing stops. Their "2"s never reached
      // the file, and the next run fetches those blocks again.
      GiveUpStoring(deStore, error.what());
    }
  }
  if (asked != 0) AnswerCommits(asked);
}

void TStoreThread::AnswerCommits(uint64_t upTo) {
  std::lock_guard<std::mutex> lock(commitLock_);
  if (upTo > commitsAnswered_) commitsAnswered_ = upTo;
  commitAnswered_.notify_all();
}

// A folder removed or a name given to another file would otherwise show only at the rename,
// with everything fetched since lost.
void TStoreThread::CheckPlaceIfDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPlaceCheck_ < PlaceCheckEvery) return;
  lastPlaceCheck_ = now;
  const std::string why = partialFile_->WhyNotInPlace();
  if (why.empty()) return;
  GiveUpStoring(deFileGone, "the partial file \"" + partialFile_->PartialPath() +
                                "\" is no longer there: " + why + ". The download stopped.");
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

void TStoreThread::GiveUpStoring(int64_t error, const std::string& reason) {
  done_.store(true);
  sink_->Post(WM_DOWNLOADERROR, error, reason);
  if (auto events = events_.lock()) events->SaveStopped();
}

void TStoreThread::Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict) {
  if (auto events = events_.lock()) events->BlockJudged(filler, blockNo, verdict);
}

}  // namespace fetchwell
