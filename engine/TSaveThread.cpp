#include "engine/TSaveThread.h"

#include <chrono>

namespace fetchwell {

namespace {
// How long the idle save thread waits for a slot before it looks at its termination flag.
constexpr std::chrono::milliseconds kIdleWait{50};
}  // namespace

TSaveThread::TSaveThread(std::shared_ptr<TMessageSink> sink, std::string partialPath,
                         const TTarget& target, std::shared_ptr<TPatchsManager> pool,
                         TEngineOptions options)
    : TThread(false),
      sink_(std::move(sink)),
      partialPath_(std::move(partialPath)),
      target_(target),
      pool_(std::move(pool)),
      options_(options),
      partialFile_(std::make_unique<TPartialFile>(partialPath_, target_)),
      digests_(target_.DigestTable) {
  partialFile_->OpenPartialFile();
  statusMap_ = partialFile_->StatusMap();
  storedCount_ = partialFile_->StoredCount();
  received_ = partialFile_->Received();
}

TSaveThread::~TSaveThread() = default;

void TSaveThread::AssignBlock(TPatchRec& slot) {
  std::lock_guard<std::mutex> lock(mapLock_);
  slot.StartPos = -2;
  for (size_t i = 0; i < statusMap_.size(); ++i) {
    if (statusMap_[i] == '1') {
      slot.StartPos = -1;
    } else if (statusMap_[i] == '0') {
      statusMap_[i] = '1';
      const int32_t blockNo = static_cast<int32_t>(i) + 1;
      slot.BlockNo = blockNo;
      slot.StartPos = target_.BlockStart(blockNo);
      slot.EndPos = target_.BlockEnd(blockNo);
      // Room for the whole block at once, so the last byte never moves the buffer.
      slot.Stream.Reserve(target_.BlockLength(blockNo));
      slot.Stream.SetSize(slot.EndPos - slot.StartPos);
      slot.Stream.SetPosition(0);
      return;
    }
  }
  if (!adjustPosted_) {
    adjustPosted_ = true;
    sink_->Post(WM_ADJUSTURL, 0);
  }
}

void TSaveThread::AddReceived(int64_t delta) {
  std::lock_guard<std::mutex> lock(receivedLock_);
  int64_t sum = received_ + delta;
  if (sum >= target_.FileSize) sum = target_.FileSize - 1;
  received_ = sum;
}

int64_t TSaveThread::GetReceived() const {
  std::lock_guard<std::mutex> lock(receivedLock_);
  return received_;
}

void TSaveThread::QueueFinished(int32_t slotIndex) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    finishedQueue_.push_back(slotIndex);
  }
  queued_.notify_one();
}

void TSaveThread::SetBlockStatus(int32_t blockNo, char status) {
  std::lock_guard<std::mutex> lock(mapLock_);
  statusMap_.at(static_cast<size_t>(blockNo) - 1) = status;
}

char TSaveThread::BlockStatus(int32_t blockNo) const {
  std::lock_guard<std::mutex> lock(mapLock_);
  return statusMap_.at(static_cast<size_t>(blockNo) - 1);
}

std::string TSaveThread::StatusMap() const {
  std::lock_guard<std::mutex> lock(mapLock_);
  return statusMap_;
}

void TSaveThread::Execute() {
  // A file stored whole before an earlier run could finish it is completed at once.
  if (storedCount_ == target_.BlockCount) {
    Finish();
  }
  while (!Terminated() && !done_.load()) {
    const int32_t slotIndex = TakeQueued();
    if (slotIndex >= 0) ProcessSlot(slotIndex);
  }
  // Closing here drops the file's lock, so a later download can open the file at once.
  partialFile_.reset();
}

int32_t TSaveThread::TakeQueued() {
  std::unique_lock<std::mutex> lock(queueLock_);
  queued_.wait_for(lock, kIdleWait, [this] { return !finishedQueue_.empty(); });
  if (finishedQueue_.empty()) return -1;
  const int32_t slotIndex = finishedQueue_.front();
  finishedQueue_.pop_front();
  return slotIndex;
}

void TSaveThread::ProcessSlot(int32_t slotIndex) {
  TPatchRec& slot = pool_->Slot(slotIndex);
  const int32_t blockNo = slot.BlockNo;
  const int32_t filler = slot.Filler;
  if (BlockStatus(blockNo) == '2') {  // handed in twice: already stored
    pool_->ReleaseSlot(slotIndex);
    return;
  }
  std::string storeError;
  const TBlockVerdict verdict = VerifyAndStore(slot, storeError);
  SetBlockStatus(blockNo, verdict == TBlockVerdict::Stored ? '2' : '0');
  pool_->ReleaseSlot(slotIndex);
  Tell(filler, blockNo, verdict);

  if (verdict == TBlockVerdict::Stored) {
    storeFailuresInRow_ = 0;
    if (++storedCount_ == target_.BlockCount) Finish();
  } else if (verdict == TBlockVerdict::StoreFailed) {
    if (++storeFailuresInRow_ >= options_.StoreAttempts) GiveUpStoring(storeError);
  }
}

TBlockVerdict TSaveThread::VerifyAndStore(TPatchRec& slot, std::string& storeError) {
  const int32_t blockNo = slot.BlockNo;
  if (slot.Stream.Size() != target_.BlockLength(blockNo)) return TBlockVerdict::Incomplete;
  if (!digests_.CheckBlock(slot.Stream, blockNo)) return TBlockVerdict::Corrupt;
  try {
    partialFile_->StoreBlock(slot.Stream, slot.StartPos, blockNo);
  } catch (const std::exception& error) {
    storeError = error.what();
    return TBlockVerdict::StoreFailed;
  }
  return TBlockVerdict::Stored;
}

void TSaveThread::Finish() {
  done_.store(true);
  const TFinishOutcome outcome = partialFile_->FinishFile();
  if (outcome.Ok) {
    sink_->Post(WM_DOWNLOADFINISH, 0, outcome.FinalPath);
    return;
  }
  sink_->Post(WM_DOWNLOADERROR, deFinish, outcome.Error);
  if (auto events = events_.lock()) events->SaveStopped();
}

void TSaveThread::GiveUpStoring(const std::string& reason) {
  done_.store(true);
  sink_->Post(WM_DOWNLOADERROR, deStore, reason);
  if (auto events = events_.lock()) events->SaveStopped();
}

void TSaveThread::Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict) {
  if (auto events = events_.lock()) events->BlockJudged(filler, blockNo, verdict);
}

}  // namespace fetchwell
