/*
 * Judges blocks handed in by workers and takeovers, and keeps the in-memory status map ("0"
 * missing, "1" claimed, "2" stored) together with heldFor_, which reserves runs of missing blocks
 * for a worker. AssignBlock and ClaimHeld claim blocks into slots; Execute starts the store
 * thread, then takes finished slot indexes from finishedQueue_, checks each block's length and
 * digest, and passes good ones to the store thread. A bad block goes back to "0", its slot is
 * freed and its verdict goes to the events. mapLock_ guards the map, the holds and the byte
 * counters that GetReceived sums.
 */
#include "engine/TSaveThread.h"

#include <algorithm>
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
  // OpenPartialFile may throw TPartialFileError, so a file that cannot be opened stops
  // construction here.
  auto partialFile = std::make_unique<TPartialFile>(std::move(partialPath), target_);
  partialFile->OpenPartialFile();
  statusMap_ = partialFile->StatusMap();
  // -1 in heldFor_ means no worker holds the block; index i is block i+1.
  heldFor_.assign(statusMap_.size(), -1);
  inTransitBytes_.assign(statusMap_.size(), 0);
  for (size_t i = 0; i < statusMap_.size(); ++i) {
    if (statusMap_[i] == '2') storedBytes_ += target_.BlockLength(static_cast<int32_t>(i) + 1);
  }
  // The store thread takes ownership of the partial file and keeps a reference to this object,
  // which is why the destructor joins it.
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
  // No worker (-1) releases nothing and holds nothing, and one block with no share function never
  // takes from another worker's run.
  AssignBlock(slot, -1, 1, nullptr);
}

int32_t TSaveThread::AssignBlock(TPatchRec& slot, int32_t worker, int32_t maxBlocks,
                                 const TShareOfRun& shareOf) {
  std::lock_guard<std::mutex> lock(mapLock_);
  // A worker asking again drops the run it held, so those blocks are free for the scan below, its
  // own included.
  ReleaseHeldLocked(worker);
  bool waiting = false;
  const int32_t index = FirstFreeLocked(waiting);
  if (index >= 0) {
    ClaimLocked(static_cast<size_t>(index), slot);
    size_t last = static_cast<size_t>(index);
    // Holds the following free blocks for the worker. Example: index 10 (block 11) and maxBlocks 4
    // claim block 11 and hold blocks 12 to 14 when all are "0" and unheld; the result is 14, the
    // last block number of the run.
    while (last + 1 < statusMap_.size() && last + 1 < static_cast<size_t>(index + maxBlocks) &&
           statusMap_[last + 1] == '0' && heldFor_[last + 1] < 0) {
      heldFor_[++last] = worker;
    }
    return static_cast<int32_t>(last) + 1;
  }
  // Posted at most once: adjustPosted_ is never cleared here.
  PostAdjustOnceLocked();
  int32_t runLast = 0;
  if (shareOf && TakeShareLocked(worker, slot, shareOf, runLast)) return runLast;
  // -1 when some block is claimed or held but not yet stored, -2 when every block is "2".
  slot.StartPos = waiting ? -1 : -2;
  return 0;
}

bool TSaveThread::TakeShareLocked(int32_t worker, TPatchRec& slot, const TShareOfRun& shareOf,
                                  int32_t& runLast) {
  // Each run's held blocks lie together, right after the block its worker is fetching.
  struct THeldRun {
    size_t First = 0;
    int32_t Count = 0;
  };
  // Blocks are grouped by owner in index order; First is the owner's first held index, which
  // equals its run's start only while runs stay contiguous.
  std::vector<std::pair<int32_t, THeldRun>> runs;
  for (size_t i = 0; i < heldFor_.size(); ++i) {
    const int32_t owner = heldFor_[i];
    if (owner < 0 || owner == worker) continue;
    auto run =
        std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == owner; });
    if (run == runs.end()) {
      runs.push_back({owner, {i, 1}});
    } else {
      ++run->second.Count;
    }
  }
  int32_t bestShare = 0;
  const THeldRun* best = nullptr;
  // Ties keep the earlier run, since only a strictly larger share replaces best.
  for (const auto& [owner, run] : runs) {
    const int32_t share = std::min(shareOf(owner, run.Count), run.Count);
    if (share > bestShare) {
      bestShare = share;
      best = &run;
    }
  }
  if (!best) return false;
  // Takes the tail of the run. Example: First 20, Count 5, share 2 give indexes 23 and 24; block
  // 24 is claimed, block 25 held, and runLast is 25.
  const size_t first = best->First + static_cast<size_t>(best->Count - bestShare);
  const size_t last = best->First + static_cast<size_t>(best->Count) - 1;
  ClaimLocked(first, slot);
  for (size_t i = first + 1; i <= last; ++i)
    heldFor_[i] = worker;
  runLast = static_cast<int32_t>(last) + 1;
  return true;
}

bool TSaveThread::ClaimHeld(int32_t worker, int32_t blockNo, TPatchRec& slot) {
  std::lock_guard<std::mutex> lock(mapLock_);
  const size_t index = static_cast<size_t>(blockNo) - 1;
  // A hold lost to another worker, a block no longer missing, or a block number of 0 or below
  // (which wraps to a huge index) are all refused.
  if (index >= statusMap_.size() || heldFor_[index] != worker || statusMap_[index] != '0') {
    return false;
  }
  ClaimLocked(index, slot);
  return true;
}

void TSaveThread::ReleaseHeld(int32_t worker) {
  std::lock_guard<std::mutex> lock(mapLock_);
  ReleaseHeldLocked(worker);
}

void TSaveThread::ReleaseHeldLocked(int32_t worker) {
  // -1 is the mark of an unheld block, so a negative worker has nothing to release.
  if (worker < 0) return;
  for (auto& holder : heldFor_) {
    if (holder == worker) holder = -1;
  }
}

int32_t TSaveThread::HeldCount(int32_t worker) const {
  std::lock_guard<std::mutex> lock(mapLock_);
  return static_cast<int32_t>(std::count(heldFor_.begin(), heldFor_.end(), worker));
}

int32_t TSaveThread::FirstFreeLocked(bool& waiting) const {
  for (size_t i = 0; i < statusMap_.size(); ++i) {
    if (statusMap_[i] == '0' && heldFor_[i] < 0) return static_cast<int32_t>(i);
    // Claimed blocks and blocks held by others mean work may still come back.
    if (statusMap_[i] != '2') waiting = true;
  }
  return -1;
}

void TSaveThread::ClaimLocked(size_t index, TPatchRec& slot) {
  // "1" exists only in memory; claiming also drops any hold on the block.
  statusMap_[index] = '1';
  heldFor_[index] = -1;
  const int32_t blockNo = static_cast<int32_t>(index) + 1;
  slot.BlockNo = blockNo;
  slot.StartPos = target_.BlockStart(blockNo);
  slot.EndPos = target_.BlockEnd(blockNo);
  // Room for the whole block at once, so the last byte never moves the buffer.
  slot.Stream.Reserve(target_.BlockLength(blockNo));
  slot.Stream.SetSize(slot.EndPos - slot.StartPos);
  slot.Stream.SetPosition(0);
}

void TSaveThread::PostAdjustOnceLocked() {
  if (adjustPosted_) return;
  adjustPosted_ = true;
  sink_->Post(WM_ADJUSTURL, 0);
}

void TSaveThread::NoteBlockBytes(int32_t blockNo, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mapLock_);
  const size_t index = static_cast<size_t>(blockNo) - 1;
  // Only claimed blocks count: late reports after a store or a give-back are ignored.
  if (index >= statusMap_.size() || statusMap_[index] != '1') return;
  // Only growth is added. Example: reports of 1000 then 4000 add 1000 then 3000; a lower report
  // changes nothing.
  if (bytes <= inTransitBytes_[index]) return;
  inTransitSum_ += bytes - inTransitBytes_[index];
  inTransitBytes_[index] = bytes;
}

int64_t TSaveThread::GetReceived() const {
  std::lock_guard<std::mutex> lock(mapLock_);
  if (storedBytes_ >= target_.FileSize) return target_.FileSize;
  // Capped one byte short, so in-transit bytes alone never report the download complete.
  return std::min(storedBytes_ + inTransitSum_, target_.FileSize - 1);
}

void TSaveThread::QueueFinished(int32_t slotIndex) {
  finishedQueue_.Push(slotIndex);
}

void TSaveThread::SetBlockStatus(int32_t blockNo, char status) {
  std::lock_guard<std::mutex> lock(mapLock_);
  const size_t index = static_cast<size_t>(blockNo) - 1;
  char& current = statusMap_.at(index);
  // An unchanged status leaves the counters as they are.
  if (current == status) return;
  const int64_t length = target_.BlockLength(blockNo);
  if (status == '2') storedBytes_ += length;
  if (current == '2') storedBytes_ -= length;
  // Stored or given back: its bytes in transit are counted as stored or not at all.
  inTransitSum_ -= inTransitBytes_[index];
  inTransitBytes_[index] = 0;
  current = status;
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
    // A negative index means nothing arrived within kIdleWait, so the loop rechecks its flags.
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
  // Back to "0" so AssignBlock can hand it out again; the slot is freed before the verdict is
  // told.
  SetBlockStatus(blockNo, '0');
  pool_->ReleaseSlot(slotIndex);
  Tell(filler, blockNo, verdict);
}

// Stored here means "good to store"; the store thread has the last word.
TBlockVerdict TSaveThread::Verify(TPatchRec& slot) {
  const int32_t blockNo = slot.BlockNo;
  // A wrong length is reported as Incomplete before the digest is checked.
  if (slot.Stream.Size() != target_.BlockLength(blockNo)) return TBlockVerdict::Incomplete;
  if (!digests_.CheckBlock(slot.Stream, blockNo)) return TBlockVerdict::Corrupt;
  return TBlockVerdict::Stored;
}

void TSaveThread::Tell(int32_t filler, int32_t blockNo, TBlockVerdict verdict) {
  // With no events object left, the verdict is dropped.
  if (auto events = events_.lock()) events->BlockJudged(filler, blockNo, verdict);
}

}  // namespace fetchwell
