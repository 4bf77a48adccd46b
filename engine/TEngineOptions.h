// Time limits and failure thresholds of the engine. The defaults are the program's; tests
// shorten the waits so that stalls and back-offs play out in seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/TEngineObserver.h"

namespace fetchwell {

struct TEngineOptions {
  // The mirror probe: each HEAD gets this long to connect and this long of silence.
  std::chrono::milliseconds ProbeConnectTimeout{3000};
  std::chrono::milliseconds ProbeSilenceTimeout{3000};
  // Block requests of workers and takeover threads.
  std::chrono::milliseconds ConnectTimeout{15000};
  std::chrono::milliseconds SilenceTimeout{30000};
  // After a failed pass a worker waits BackoffFirst, doubling per further failure up to
  // BackoffCap; a pass that completes its block clears the wait.
  std::chrono::milliseconds BackoffFirst{100};
  std::chrono::milliseconds BackoffCap{2000};
  // A mirror is dropped after this many complete blocks in a row failed verification, or
  // after this many passes in a row ended without a complete block once it has been failing
  // for KeepRetryingFor: a short loss of the user's own line fails every mirror at once, and
  // must not end the download.
  int32_t DropAfterCorruptBlocks = 3;
  int32_t DropAfterFailedPasses = 20;
  std::chrono::milliseconds KeepRetryingFor{120000};
  // The download stops after this many store steps in a row failed.
  int32_t StoreAttempts = 3;
  // Told of dropped mirrors and of each mirror's bytes; none by default.
  std::shared_ptr<TEngineObserver> Observer{};
};

}  // namespace fetchwell
