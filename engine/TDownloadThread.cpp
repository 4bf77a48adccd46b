#include "engine/TDownloadThread.h"

#include <algorithm>

namespace fetchwell {

namespace {
constexpr std::chrono::milliseconds kNoSlotWait{10};
constexpr std::chrono::milliseconds kAllInTransitWait{1000};
}  // namespace

TDownloadThread::TDownloadThread(int32_t index, std::string url,
                                 std::shared_ptr<TPatchsManager> pool,
                                 std::shared_ptr<TSaveThread> saver, TEngineOptions options,
                                 std::weak_ptr<TEngineEvents> events)
    : TThread(true),
      index_(index),
      url_(std::move(url)),
      pool_(std::move(pool)),
      saver_(std::move(saver)),
      options_(options),
      events_(std::move(events)) {
  client_.SetTimeouts({options_.ConnectTimeout, options_.SilenceTimeout});
  client_.SetSafePoint([this] { return SafePoint(); });
  client_.SetOnWork([this](int64_t cumulative) { OnWork(cumulative); });
}

bool TDownloadThread::Busy() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return busy_;
}

bool TDownloadThread::TakenOver() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return takenOver_;
}

bool TDownloadThread::MustStayParked() const {
  return SuspendCountLocked() > 0 || takenOver_;
}

void TDownloadThread::Execute() {
  while (CheckPoint()) {
    LeaveAbandonedSlot();
    if (dropped_.load()) break;
    const int32_t slotIndex = pool_->AcquireSlotWithin(kNoSlotWait);
    slotIndex_.store(slotIndex);
    if (slotIndex < 0) continue;
    TPatchRec& slot = pool_->Slot(slotIndex);
    saver_->AssignBlock(slot);
    if (slot.StartPos < 0) {
      const bool noneLeft = slot.StartPos == -2;
      pool_->ReleaseSlot(slotIndex);
      if (noneLeft) {
        SuspendSelf();
      } else {
        Sleep(kAllInTransitWait);
      }
      continue;
    }
    BeginBlock(slotIndex, slot.BlockNo);
    const bool complete = FetchBlock(slot);
    if (!HandOver(slotIndex, slot, complete)) continue;
    AfterPass(complete);
  }
}

bool TDownloadThread::SafePoint() {
  if (!CheckPoint()) return false;
  return !abandon_.load();
}

void TDownloadThread::LeaveAbandonedSlot() {
  if (!abandon_.load()) return;
  std::lock_guard<std::mutex> lock(StateMutex());
  abandon_.store(false);
  busy_ = false;
  slotIndex_.store(-1);
}

void TDownloadThread::BeginBlock(int32_t slotIndex, int32_t blockNo) {
  std::lock_guard<std::mutex> lock(StateMutex());
  busy_ = true;
  blockNo_ = blockNo;
  slotIndex_.store(slotIndex);
  blockReceived_.store(0);
}

bool TDownloadThread::FetchBlock(TPatchRec& slot) {
  const int64_t length = slot.EndPos - slot.StartPos + 1;
  while (blockReceived_.load() < length) {
    if (!SafePoint()) return false;
    const int64_t before = blockReceived_.load();
    lastWorkCount_ = 0;
    lastEventTime_ = std::chrono::steady_clock::now();
    requestCount_.fetch_add(1);
    try {
      client_.Get(url_, slot.StartPos + before, slot.EndPos, slot.Stream);
    } catch (const THttpError& error) {
      lastFailure_ = error.what();
      return false;
    }
    // A response that adds nothing would be asked again at once, for ever.
    if (blockReceived_.load() == before) {
      lastFailure_ = "a reply without body bytes";
      return false;
    }
  }
  return true;
}

bool TDownloadThread::HandOver(int32_t slotIndex, TPatchRec& slot, bool complete) {
  {
    std::unique_lock<std::mutex> lock(StateMutex());
    if (takenOver_ || abandon_.load()) {
      // The slot is the takeover thread's: wait here, never queue it as well.
      ParkLocked(lock);
      return false;
    }
    busy_ = false;
  }
  // Bytes of a broken-off request blame no one: the mirror may just have hung up.
  slot.Filler = complete ? index_ : -1;
  saver_->QueueFinished(slotIndex);
  return true;
}

void TDownloadThread::AfterPass(bool complete) {
  if (activeMicros_ > 0) {
    speed_.store(static_cast<int64_t>(static_cast<double>(totalReceived_.load()) * 1e6 /
                                      static_cast<double>(activeMicros_)));
  }
  if (complete) {
    failedPassesInRow_ = 0;
    return;
  }
  if (++failedPassesInRow_ >= options_.DropAfterFailedPasses) {
    Drop(std::to_string(failedPassesInRow_) +
         " tries in a row without a whole block (last: " + lastFailure_ + ")");
    return;
  }
  // A failing mirror is asked less and less often, up to the cap.
  const int32_t doublings = std::min(failedPassesInRow_ - 1, 16);
  const auto wait =
      std::min(options_.BackoffFirst * (int64_t{1} << doublings), options_.BackoffCap);
  Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void TDownloadThread::OnWork(int64_t cumulative) {
  const auto now = std::chrono::steady_clock::now();
  activeMicros_ +=
      std::chrono::duration_cast<std::chrono::microseconds>(now - lastEventTime_).count();
  lastEventTime_ = now;
  const int64_t delta = cumulative - lastWorkCount_;
  saver_->AddReceived(delta);
  totalReceived_.fetch_add(delta);
  blockReceived_.fetch_add(delta);
  lastWorkCount_ = cumulative;
  if (options_.Observer) options_.Observer->MirrorReceived(url_, delta);
}

std::optional<TDownloadThread::TTakeoverTicket> TDownloadThread::TakeOver() {
  TTakeoverTicket ticket;
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    if (!busy_ || takenOver_) return std::nullopt;
    takenOver_ = true;
    busy_ = false;
    ticket.SlotIndex = slotIndex_.load();
    ticket.BlockNo = blockNo_;
    UpdateAttentionLocked();
  }
  Suspend();
  return ticket;
}

std::optional<int64_t> TDownloadThread::WaitForHandOff(const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> lock(StateMutex());
  while (true) {
    if (!takenOver_ || Finished() || Terminated()) return std::nullopt;
    if (ParkedLocked()) return blockReceived_.load();
    if (giveUp()) return std::nullopt;
    StateChanged().wait_for(lock, std::chrono::milliseconds(50));
  }
}

void TDownloadThread::ReleaseTakeover() {
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    if (!takenOver_) return;
    takenOver_ = false;
    abandon_.store(true);
    UpdateAttentionLocked();
  }
  Resume();
}

void TDownloadThread::RecordVerdict(TBlockVerdict verdict) {
  if (verdict == TBlockVerdict::Stored) {
    corruptInRow_.store(0);
  } else if (verdict == TBlockVerdict::Corrupt) {
    const int32_t inRow = corruptInRow_.fetch_add(1) + 1;
    if (inRow >= options_.DropAfterCorruptBlocks) {
      Drop(std::to_string(inRow) + " blocks in a row failed the digest check");
    }
  }
}

void TDownloadThread::Drop(const std::string& why) {
  if (dropped_.exchange(true)) return;
  if (options_.Observer) options_.Observer->MirrorDropped(url_, why);
  if (auto events = events_.lock()) events->WorkerDropped(index_);
  Wake();
}

}  // namespace fetchwell
