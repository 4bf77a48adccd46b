#include "engine/TDownloadThread.h"

#include <algorithm>

namespace fetchwell {

namespace {
constexpr std::chrono::milliseconds kNoSlotWait{10};
// How often a worker with nothing to fetch looks again, and asks for the end game to be
// balanced: often enough that a stalled block moves within a fraction of a second.
constexpr std::chrono::milliseconds kAllInTransitWait{200};
// A run lasts about this long at the mirror's recent rate: long enough that the one round
// trip per run costs little, short enough that the end game has little to take back.
constexpr double kRunSeconds = 6.0;
constexpr int32_t kFirstRunBlocks = 4;
constexpr int32_t kMaxRunBlocks = 64;
// A next block of the run waits this long at most for a free slot before the run ends.
constexpr std::chrono::milliseconds kNextSlotWait{2000};

std::shared_ptr<const TMirrorRates> RatesOrOwn(std::shared_ptr<const TMirrorRates> rates,
                                               int32_t index) {
  if (rates && index >= 0 && static_cast<size_t>(index) < rates->size()) return rates;
  auto own = std::make_shared<TMirrorRates>(static_cast<size_t>(std::max(index, 0)) + 1);
  for (auto& rate : *own)
    rate = std::make_shared<TRecentRate>();
  return own;
}
}  // namespace

TDownloadThread::TDownloadThread(int32_t index, std::string url,
                                 std::shared_ptr<TPatchsManager> pool,
                                 std::shared_ptr<TSaveThread> saver, TEngineOptions options,
                                 std::weak_ptr<TEngineEvents> events,
                                 std::shared_ptr<const TMirrorRates> rates,
                                 std::shared_ptr<THttpClient> connection)
    : TThread(true),
      index_(index),
      url_(std::move(url)),
      pool_(std::move(pool)),
      saver_(std::move(saver)),
      options_(options),
      events_(std::move(events)),
      client_(connection ? std::move(connection) : std::make_shared<THttpClient>()),
      rates_(RatesOrOwn(std::move(rates), index)),
      rate_(rates_->at(static_cast<size_t>(index_))) {
  client_->SetTimeouts({options_.ConnectTimeout, options_.SilenceTimeout});
  client_->SetSafePoint([this] { return SafePoint(); });
  bodySink_ = [this](const char* data, size_t size) { return TakeBody(data, size); };
}

bool TDownloadThread::Busy() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return busy_;
}

bool TDownloadThread::TakenOver() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return takenOver_;
}

std::optional<TDownloadThread::TBlockInFlight> TDownloadThread::BlockInFlight() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  if (!busy_) return std::nullopt;
  return TBlockInFlight{blockNo_, blockReceived_.load(), blockLength_};
}

bool TDownloadThread::MustStayParked() const {
  return SuspendCountLocked() > 0 || takenOver_;
}

void TDownloadThread::Execute() {
  while (CheckPoint()) {
    LeaveAbandonedSlot();
    if (dropped_.load()) break;
    const int32_t slotIndex = pool_->AcquireSlotWithin(kNoSlotWait);
    if (slotIndex < 0) continue;
    TPatchRec& slot = pool_->Slot(slotIndex);
    runLast_ = saver_->AssignBlock(slot, index_, RunLength(), [this](int32_t owner, int32_t held) {
      return ShareOfRun(owner, held);
    });
    if (slot.StartPos < 0) {
      const bool noneLeft = slot.StartPos == -2;
      pool_->ReleaseSlot(slotIndex);
      if (noneLeft) {
        SuspendSelf();
      } else {
        IdleWhileAllInTransit();
      }
      continue;
    }
    BeginBlock(slotIndex, slot.BlockNo);
    const bool complete = FetchRun();
    saver_->ReleaseHeld(index_);
    if (!EndPass(complete)) continue;
    AfterPass(complete);
  }
}

void TDownloadThread::IdleWhileAllInTransit() {
  // An idle mirror may finish someone else's late block sooner than its own mirror will.
  if (auto events = events_.lock()) events->WorkerIdle(index_);
  Sleep(kAllInTransitWait);
}

int32_t TDownloadThread::RunLength() const {
  const int64_t rate = rate_->BytesPerSecond();
  const int64_t blockSize = std::max<int64_t>(saver_->Target().BlockSize, 1);
  if (rate <= 0) return kFirstRunBlocks;
  const double blocks = kRunSeconds * static_cast<double>(rate) / static_cast<double>(blockSize);
  return static_cast<int32_t>(std::clamp(blocks, 1.0, static_cast<double>(kMaxRunBlocks)));
}

// The tail of another run to take over: as many of its last blocks as make both runs end
// soonest, the owner going on at its rate now (a block in flight, half done, first) and this
// mirror at its recent rate after one round trip. A silent owner gives up all; against an
// unmeasured side, half.
int32_t TDownloadThread::ShareOfRun(int32_t owner, int32_t held) const {
  if (owner < 0 || static_cast<size_t>(owner) >= rates_->size()) return 0;
  const int64_t mine = rate_->BytesPerSecond();
  const int64_t theirs =
      rates_->at(static_cast<size_t>(owner))->BytesPerSecondNow(std::chrono::seconds(1));
  if (theirs <= 0) return held;
  if (mine <= 0) return held / 2;
  const double block = static_cast<double>(std::max<int64_t>(saver_->Target().BlockSize, 1));
  const double roundTrip = std::chrono::duration<double>(rate_->FirstByteDelay()).count();
  const auto endOfBoth = [&](int32_t taken) {
    const double ownerEnd = (block / 2 + (held - taken) * block) / static_cast<double>(theirs);
    const double myEnd = taken > 0 ? taken * block / static_cast<double>(mine) + roundTrip : 0;
    return std::max(ownerEnd, myEnd);
  };
  int32_t best = 0;
  for (int32_t taken = 1; taken <= held; ++taken) {
    if (endOfBoth(taken) < endOfBoth(best)) best = taken;
  }
  return best;
}

bool TDownloadThread::SafePoint() {
  if (!CheckPoint()) return false;
  return !abandon_.load() && !dropped_.load();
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
  blockLength_ = saver_->Target().BlockLength(blockNo);
  slotIndex_.store(slotIndex);
  blockReceived_.store(0);
}

bool TDownloadThread::FetchRun() {
  runCutShort_ = false;
  slotLost_ = false;
  const TTarget& target = saver_->Target();
  while (true) {
    if (slotIndex_.load() < 0 && !StartNextBlockOfRun()) return true;
    if (!SafePoint()) return false;
    const TPatchRec& slot = pool_->Slot(slotIndex_.load());
    const int64_t first = slot.StartPos + blockReceived_.load();
    requestBytes_ = 0;
    requestCount_.fetch_add(1);
    rate_->RequestSent();
    try {
      client_->GetInto(url_, first, target.BlockEnd(runLast_), bodySink_);
    } catch (const THttpError& error) {
      rate_->RequestEnded();
      if (slotLost_) return false;
      if (runCutShort_) return true;
      lastFailure_ = error.what();
      return false;
    }
    rate_->RequestEnded();
    if (slotLost_) return false;
    // A response that adds nothing would be asked again at once, for ever.
    if (requestBytes_ == 0) {
      lastFailure_ = "a reply without body bytes";
      return false;
    }
    // A response that ended early is asked again from where it stopped.
  }
}

size_t TDownloadThread::TakeBody(const char* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    if (slotIndex_.load() < 0 && !StartNextBlockOfRun()) {
      runCutShort_ = true;
      break;
    }
    const int32_t slotIndex = slotIndex_.load();
    TPatchRec& slot = pool_->Slot(slotIndex);
    const int64_t length = slot.EndPos - slot.StartPos + 1;
    const size_t piece = static_cast<size_t>(
        std::min<int64_t>(length - blockReceived_.load(), static_cast<int64_t>(size - used)));
    slot.Stream.Write(data + used, static_cast<int64_t>(piece));
    used += piece;
    const int64_t inSlot =
        blockReceived_.fetch_add(static_cast<int64_t>(piece)) + static_cast<int64_t>(piece);
    saver_->NoteBlockBytes(slot.BlockNo, inSlot);
    if (inSlot < length) continue;
    if (!HandOver(slotIndex, slot, true)) {
      slotLost_ = true;
      break;
    }
    slotIndex_.store(-1);
  }
  const int64_t taken = static_cast<int64_t>(used);
  requestBytes_ += taken;
  totalReceived_.fetch_add(taken);
  saver_->CountArrived(taken);
  rate_->Received(taken);
  if (options_.Observer) options_.Observer->MirrorReceived(url_, taken);
  // A lost slot stops the request even when this piece fitted exactly.
  return slotLost_ ? 0 : used;
}

bool TDownloadThread::StartNextBlockOfRun() {
  if (blockNo_ >= runLast_ || abandon_.load() || dropped_.load()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kNextSlotWait;
  int32_t slotIndex = -1;
  while (slotIndex < 0 && std::chrono::steady_clock::now() < deadline) {
    if (!CheckPoint()) return false;
    slotIndex = pool_->AcquireSlotWithin(std::chrono::milliseconds(50));
  }
  if (slotIndex < 0) return false;
  TPatchRec& slot = pool_->Slot(slotIndex);
  if (!saver_->ClaimHeld(index_, blockNo_ + 1, slot)) {
    pool_->ReleaseSlot(slotIndex);
    return false;
  }
  BeginBlock(slotIndex, slot.BlockNo);
  return true;
}

bool TDownloadThread::EndPass(bool complete) {
  const int32_t slotIndex = slotIndex_.load();
  if (slotIndex < 0) return !slotLost_;
  if (slotLost_) return false;
  TPatchRec& slot = pool_->Slot(slotIndex);
  const bool whole = complete && blockReceived_.load() == slot.EndPos - slot.StartPos + 1;
  if (!HandOver(slotIndex, slot, whole)) return false;
  slotIndex_.store(-1);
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
  // Whatever the request left behind its last byte is not part of the block.
  slot.Stream.SetSize(slot.Stream.Position());
  // Bytes of a broken-off request blame no one: the mirror may just have hung up.
  slot.Filler = complete ? index_ : -1;
  saver_->QueueFinished(slotIndex);
  return true;
}

void TDownloadThread::AfterPass(bool complete) {
  if (complete) {
    failedPassesInRow_ = 0;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (failedPassesInRow_++ == 0) failingSince_ = now;
  if (failedPassesInRow_ >= options_.DropAfterFailedPasses &&
      now - failingSince_ >= options_.KeepRetryingFor) {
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

void TDownloadThread::GiveBackTakeover() {
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    if (!takenOver_) return;
    takenOver_ = false;
    busy_ = true;
    UpdateAttentionLocked();
  }
  Resume();
}

void TDownloadThread::RecordVerdict(TBlockVerdict verdict) {
  if (verdict == TBlockVerdict::Stored) {
    corruptInRow_.store(0);
    takeoverFailed_.store(false);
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
