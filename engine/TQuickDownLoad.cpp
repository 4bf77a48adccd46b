#include "engine/TQuickDownLoad.h"

#include "platform/THttpClient.h"

namespace fetchwell {

TQuickDownLoad::TQuickDownLoad(std::string url, int32_t fastIndex,
                               std::shared_ptr<TDownloadThread> worker, int32_t slotIndex,
                               int32_t blockNo, std::shared_ptr<TPatchsManager> pool,
                               std::shared_ptr<TSaveThread> saver, TEngineOptions options,
                               std::shared_ptr<TRecentRate> fastRate,
                               std::weak_ptr<TDownloadThread> fastWorker)
    : TThread(false),
      url_(std::move(url)),
      fastIndex_(fastIndex),
      worker_(std::move(worker)),
      slotIndex_(slotIndex),
      blockNo_(blockNo),
      pool_(std::move(pool)),
      saver_(std::move(saver)),
      options_(options),
      fastRate_(fastRate ? std::move(fastRate) : std::make_shared<TRecentRate>()),
      fastWorker_(std::move(fastWorker)) {}

void TQuickDownLoad::Execute() {
  // The slot is the worker's until it has parked; only then are its bytes counted.
  const std::optional<int64_t> offset = worker_->WaitForHandOff([this] { return Terminated(); });
  if (!offset || !CheckPoint()) {
    // Never started: the block stays the worker's.
    worker_->GiveBackTakeover();
    return;
  }
  offset_.store(*offset);
  blockBytes_.store(*offset);
  TPatchRec& slot = pool_->Slot(slotIndex_);
  const int64_t length = slot.EndPos - slot.StartPos + 1;
  if (*offset >= length) {  // the whole block is there already
    HandOn(slot, worker_->Index());
    return;
  }
  if (Fetch(slot, *offset)) {
    // Mixed bytes from two mirrors blame neither when the block turns out wrong.
    HandOn(slot, *offset == 0 ? fastIndex_ : -1);
    return;
  }
  // The slow worker's own request may still be alive: it goes on from its own last byte.
  slot.Stream.SetSize(*offset);
  slot.Stream.SetPosition(*offset);
  if (auto fastWorker = fastWorker_.lock()) fastWorker->NoteTakeoverFailed();
  worker_->GiveBackTakeover();
}

bool TQuickDownLoad::Fetch(TPatchRec& slot, int64_t offset) {
  THttpClient client;
  client.SetTimeouts({options_.ConnectTimeout, options_.SilenceTimeout});
  client.SetSafePoint([this] { return CheckPoint(); });
  client.SetOnWork([this](int64_t cumulative) { OnWork(cumulative); });
  slot.Stream.SetSize(offset);
  slot.Stream.SetPosition(offset);
  lastWorkCount_ = 0;
  fastRate_->RequestSent();
  try {
    client.Get(url_, slot.StartPos + offset, slot.EndPos, slot.Stream);
  } catch (const THttpError&) {
    fastRate_->RequestEnded();
    return false;
  }
  fastRate_->RequestEnded();
  return slot.Stream.Size() == slot.EndPos - slot.StartPos + 1;
}

void TQuickDownLoad::HandOn(TPatchRec& slot, int32_t filler) {
  slot.Filler = filler;
  handedOn_.store(true);
  saver_->QueueFinished(slotIndex_);
  // Whatever the verdict, the block is the save thread's now: its worker goes on with others.
  worker_->ReleaseTakeover();
}

void TQuickDownLoad::OnWork(int64_t cumulative) {
  const int64_t delta = cumulative - lastWorkCount_;
  saver_->CountArrived(delta);
  blockBytes_.store(offset_.load() + cumulative);
  saver_->NoteBlockBytes(blockNo_, offset_.load() + cumulative);
  fastRate_->Received(delta);
  lastWorkCount_ = cumulative;
  if (options_.Observer) options_.Observer->MirrorReceived(url_, delta);
}

}  // namespace fetchwell
