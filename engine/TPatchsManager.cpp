/*
 * Hands out and takes back the pool's slots under SlotLock: acquiring scans for the lowest free
 * index, and releasing empties the stream, clears InUse and wakes one waiter on SlotReleased.
 */
#include "engine/TPatchsManager.h"

namespace fetchwell {

// A zero or negative count gives an empty pool, where every acquire returns -1.
TPatchsManager::TPatchsManager(int32_t count) : Slots(static_cast<size_t>(count > 0 ? count : 0)) {}

int32_t TPatchsManager::AcquireSlot() {
  std::lock_guard<std::mutex> hold(SlotLock);
  return TakeFreeSlotLocked();
}

int32_t TPatchsManager::AcquireSlotWithin(std::chrono::milliseconds maxWait) {
  std::unique_lock<std::mutex> hold(SlotLock);
  int32_t index = TakeFreeSlotLocked();
  if (index >= 0) return index;
  // The predicate rescans on each wake-up, so a spurious wake or a slot taken first by another
  // caller keeps waiting; on time-out index is still -1.
  SlotReleased.wait_for(hold, maxWait, [&] { return (index = TakeFreeSlotLocked()) >= 0; });
  return index;
}

int32_t TPatchsManager::TakeFreeSlotLocked() {
  for (size_t i = 0; i < Slots.size(); ++i) {
    if (!Slots[i].InUse) {
      Slots[i].InUse = true;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

void TPatchsManager::ReleaseSlot(int32_t index) {
  TPatchRec& slot = Slot(index);
  {
    std::lock_guard<std::mutex> hold(SlotLock);
    slot.Stream.SetSize(0);
    slot.Stream.SetPosition(0);
    slot.InUse = false;
  }
  SlotReleased.notify_one();
}

}  // namespace fetchwell
