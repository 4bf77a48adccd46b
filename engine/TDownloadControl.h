// What a front end may do with a running download (the manager's operations used by the
// window and the terminal). Kept abstract so window tests can drive a fake engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/TMirrorProbe.h"
#include "platform/TMessageSink.h"

namespace fetchwell {

class TDownloadControl {
 public:
  virtual ~TDownloadControl() = default;
  // Bytes received so far, the stored blocks of the partial file included.
  virtual int64_t GetReceived() = 0;
  // Bytes per second since the previous sample, assuming samples three seconds apart.
  virtual int64_t SampleRates() = 0;
  // Counted suspension of every worker and takeover thread; never blocks the caller.
  virtual void PauseAll() = 0;
  virtual void ResumeAll() = 0;
  // End-game takeover of the slow workers' blocks; never blocks the caller.
  virtual void BalanceWorkers() = 0;
  // A request only: nothing waits for the manager's thread.
  virtual void Terminate() = 0;
  // Every list entry's probe outcome in list order, once WM_SETSTATUS was posted (empty
  // before, and from engines that do not probe).
  virtual std::vector<TMirrorOutcome> MirrorOutcomes() const { return {}; }
  // Makes every block written so far durable with its status byte, and waits for that (a
  // bounded wait): called before the process ends on "Exit" or a stopping signal.
  virtual void FlushStored() {}
};

// Creates a download manager whose thread starts probing at once. Outcomes arrive through the
// sink: WM_SETSTATUS, WM_ADJUSTURL, WM_DOWNLOADFINISH, WM_DOWNLOADERROR.
using TDownloadFactory = std::function<std::shared_ptr<TDownloadControl>(
    std::shared_ptr<TMessageSink> sink, const std::string& partialPath)>;

}  // namespace fetchwell
