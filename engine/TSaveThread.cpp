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
      target_(target),
      pool_(std::move(pool)),
      digests_(target_.DigestTable) {
  auto partialFile = std::make_unique<TPartialFile>(std::move(partialPath), target_);
  partialFile->OpenPartialFile();
  statusMap_ = partialFile->StatusMap();
  received_ = partialFile->Received();
  store_ = std::make_shared<TStoreThread>(*this, std::move(partialFile), sink_, pool_, options);
}

TSaveThread::~TSaveThread() {
  // Normally joined by Execute already; a thread never started was never started either.
  store_->Terminate();
  store_->Join();
}

void TSaveThread::SetEvents(std::weak_ptr<TEngineEvents> events) {
  store_->SetEvents(events);
  events_ = std::move(events);
}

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
  finishedQueue_.Push(slotIndex);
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
  store_->Start();
  while (!Terminated() && !store_->Done()) {
    const int32_t slotIndex = finishedQueue_.TakeWithin(kIdleWait);
    if (slotIndex >= 0) ProcessSlot(slotIndex);
  }
  // The store thread closes the file as it ends: once this body returns, the file is free.
  store_->Terminate();
  store_->Join();
}

void TSaveThread::ProcessSlot(int32_t slotIndex) {
  TPatchRec& slot = pool_->Slot(slotIndex);
  const int32_t blockNo = slot.BlockNo;
  const int32_t filler = slot.Filler;
  if (BlockStatus(blockNo) == '2') {  // handed in twice: already stored
    pool_->ReleaseSlot(slotIndex);
    return;
  }
  const TBlockVerdict verdict = Verify(slot);
  if (verdict == TBlockVerdict::Stored) {
    store_->QueueVerified(slotIndex);  // the store thread releases the slot once written
    return;
  }
  SetBlockStatus(blockNo, '0');
  pool_->ReleaseSlot(slotIndex);
  Tell(filler, blockNo, verdict);
}

// Stored here means "good to store"; the store thread has the last word.
TBlockVerdict TSaveThread::Verify(TPatchRec& slot) {
  const int32_t blockNo = slot.BlockNo;
  if (slot.Stream.Size() != target_.BlockLength(blockNo)) return TBlockVerdict::Incomplete;
  if (!digests_.CheckBlock(slot.Stream, blockNo)) return TBlockVerdict::Corrupt;
  return TBlockVerdict::Stored;
}

void TSaveThread::Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict) {
  if (auto events = events_.lock()) events->BlockJudged(filler, blockNo, verdict);
}

}  // namespace fetchwell
