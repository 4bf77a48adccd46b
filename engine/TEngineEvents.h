// What the save thread and the workers tell the download manager. Called on the engine's
// threads with no engine lock held.
#pragma once

#include <cstdint>

namespace fetchwell {

enum class TBlockVerdict {
  Stored,      // verified and written
  Corrupt,     // the whole block arrived but its digest is wrong
  Incomplete,  // fewer bytes than the block (a request failed or broke off)
  StoreFailed  // verified, but writing it failed
};

class TEngineEvents {
 public:
  virtual ~TEngineEvents() = default;
  // A slot handed to the save thread was judged. filler: index of the worker whose mirror
  // sent the bytes, -1 when none can be blamed.
  virtual void BlockJudged(int32_t filler, int32_t blockNo, TBlockVerdict verdict) = 0;
  // The save thread stopped for good without completing the file (it posted why).
  virtual void SaveStopped() = 0;
  // A worker gave up on its mirror and stopped taking blocks.
  virtual void WorkerDropped(int32_t index) = 0;
  // A worker found nothing to fetch while blocks are still in transit elsewhere.
  virtual void WorkerIdle(int32_t index) = 0;
};

}  // namespace fetchwell
