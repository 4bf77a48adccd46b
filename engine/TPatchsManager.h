// The block slot pool: a fixed set of in-memory buffers, each carrying one block from a
// mirror to the partial file. The slot index is the token passed between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/TMemoryStream.h"

namespace fetchwell {

// Every field but InUse belongs to the slot's current holder (the worker that acquired it,
// then the save thread once the index is queued) and is used without a lock.
struct TPatchRec {
  TMemoryStream Stream;  // the block's bytes, its first byte at position 0
  int64_t StartPos = 0;  // first byte in the target; -1: none left to hand out, -2: all stored
  int64_t EndPos = 0;    // last byte, inclusive
  int32_t BlockNo = 0;   // 1 to BlockCount
  bool InUse = false;    // guarded by the pool's SlotLock
  int32_t Filler = -1;   // the worker that filled the slot, for the engine's own use
};

class TPatchsManager {
 public:
  explicit TPatchsManager(int32_t count);
  TPatchsManager(const TPatchsManager&) = delete;
  TPatchsManager& operator=(const TPatchsManager&) = delete;

  // The free slot with the lowest index, now taken; -1 when every slot is taken.
  int32_t AcquireSlot();
  // The same, but when every slot is taken waits up to maxWait for one to be released: a
  // worker then starts its next block the moment the save thread frees a slot.
  int32_t AcquireSlotWithin(std::chrono::milliseconds maxWait);
  // Empties the slot's stream and frees it. StartPos, EndPos, BlockNo and Filler keep their
  // values. The stream keeps its memory: the next block is the same size, so reusing the
  // buffer spares an allocation of a whole block per block (the pool's memory is bounded by
  // its fixed slot count).
  void ReleaseSlot(int32_t index);

  TPatchRec& Slot(int32_t index) { return Slots.at(static_cast<size_t>(index)); }
  const TPatchRec& Slot(int32_t index) const { return Slots.at(static_cast<size_t>(index)); }
  int32_t Count() const { return static_cast<int32_t>(Slots.size()); }

 private:
  int32_t TakeFreeSlotLocked();

  // Guards the InUse flags only. Nothing else is locked while it is held.
  std::mutex SlotLock;
  std::condition_variable SlotReleased;  // waited on with SlotLock
  std::vector<TPatchRec> Slots;
};

}  // namespace fetchwell
