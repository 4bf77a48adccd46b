// The download manager: its thread probes the mirrors, then creates the slot pool, the save
// thread and one worker per usable mirror (suspended) and reports with WM_SETSTATUS. After
// that the front end drives the download through the TDownloadControl operations, on its own
// thread; none of them waits for an engine thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TDownloadControl.h"
#include "engine/TDownloadThread.h"
#include "engine/TEngineEvents.h"
#include "engine/TEngineOptions.h"
#include "engine/TPatchsManager.h"
#include "engine/TQuickDownLoad.h"
#include "engine/TSaveThread.h"
#include "engine/uConsts.h"
#include "platform/TMessageSink.h"
#include "platform/TThread.h"

namespace fetchwell {

class TDownloadManager : public TThread, public TDownloadControl, public TEngineEvents {
 public:
  // Not running until Start (NewDownloadManager starts it).
  TDownloadManager(std::shared_ptr<TMessageSink> sink, std::string partialPath,
                   std::vector<std::string> mirrors, const TTarget& target,
                   TEngineOptions options = {});
  ~TDownloadManager() override;

  // Probes every list entry at once and keeps their outcomes (MirrorOutcomes). Returns the
  // usable mirror URLs in list order, duplicates included: a 2xx HEAD reply whose
  // Content-Length is exactly the target's size.
  std::vector<std::string> ProbeMirrors();

  // TDownloadControl
  int64_t GetReceived() override;
  int64_t SampleRates() override;
  void PauseAll() override;
  void ResumeAll() override;
  void BalanceWorkers() override;
  // Ends the manager's thread and every thread of this download, without waiting; the save
  // thread lets go of the partial file as it ends.
  void Terminate() override;
  std::vector<TMirrorOutcome> MirrorOutcomes() const override;
  void FlushStored() override;

  // Terminates every thread of this download and waits until each has ended. For tests and
  // orderly shutdown; never call it from an engine thread.
  void StopAndJoin();

  // Snapshots for tests and diagnostics.
  std::vector<std::shared_ptr<TDownloadThread>> Workers() const;
  std::vector<std::shared_ptr<TQuickDownLoad>> Takeovers() const;
  std::shared_ptr<TSaveThread> SaveThread() const;
  std::shared_ptr<TPatchsManager> Pool() const;
  int64_t RateBaseline() const;

 protected:
  void Execute() override;

  // TEngineEvents
  void BlockJudged(int32_t filler, int32_t blockNo, TBlockVerdict verdict) override;
  void SaveStopped() override;
  void WorkerDropped(int32_t index) override;
  void WorkerIdle(int32_t index) override;

 private:
  void SetUp(const std::vector<std::string>& usable);
  // The usable entries' open probe connections in list order, taken once by SetUp.
  std::vector<std::shared_ptr<THttpClient>> TakeProbeConnections();
  // Told to end: its save thread lets go of the partial file soon, if it holds it.
  bool Ending() const;
  bool AnotherOfThisFileEnding() const;
  // Waits while a download of this process that was told to end still holds the partial
  // file, so a start right after a failed one does not find it "in use by another download".
  // A file held by anyone else is reported by the open as before.
  void WaitForEndingHolder();
  std::shared_ptr<TDownloadThread> WorkerAt(int32_t index) const;
  // The end game for one idle worker: when a block in flight elsewhere would arrive later
  // from its own mirror than the whole block from the idle one, the idle mirror takes it
  // over. Never while paused.
  void BalanceForLocked(const std::shared_ptr<TDownloadThread>& idle);
  bool TakeoverRunningOnLocked(int32_t fastIndex) const;
  // Applies a counted Suspend or Resume to every worker and every running takeover.
  void ForEachFetcher(void (TThread::*action)());
  // Ends every engine thread of this download without waiting (the partial file is closed
  // by the save thread as it ends).
  void StopThreads();

  const std::shared_ptr<TMessageSink> sink_;
  const std::string partialPath_;
  const std::vector<std::string> mirrors_;
  const TTarget target_;
  const TEngineOptions options_;

  // Guards pool_, saver_, rateBaseline_ (a reading of the saver's Arrived) and outcomes_ (set once
  // by the manager's thread, read by the front end's).
  mutable std::mutex stateLock_;
  std::vector<TMirrorOutcome> outcomes_;
  std::vector<std::shared_ptr<THttpClient>> probeConnections_;
  std::shared_ptr<TPatchsManager> pool_;
  std::shared_ptr<TSaveThread> saver_;
  int64_t rateBaseline_ = 0;

  // The worker list. Lock order: workersLock_ before takeoversLock_ and stateLock_; a
  // worker's own state mutex is never held while any of them is taken.
  mutable std::mutex workersLock_;
  std::vector<std::shared_ptr<TDownloadThread>> workers_;
  std::shared_ptr<TMirrorRates> rates_;  // one per worker; set with workers_
  bool stopping_ = false;                // guarded by workersLock_: no thread is added once set
  int32_t pauses_ = 0;                   // guarded by workersLock_: PauseAll calls not yet resumed
  mutable std::mutex takeoversLock_;
  std::vector<std::shared_ptr<TQuickDownLoad>> takeovers_;

  std::atomic<bool> noMirrorReported_{false};
};

}  // namespace fetchwell
