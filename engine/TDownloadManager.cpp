#include "engine/TDownloadManager.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/uMutiThdsDownload.h"
#include "platform/TFileSystem.h"

namespace fetchwell {

namespace {
// A download of the same file that was told to end (after "Connection failed!", or a start
// replaced by a newer one) lets go of it within moments, once its save thread has stored
// what it holds; the bound only ends a wait for one that never does.
constexpr std::chrono::milliseconds kEndingHolderWait{30000};
constexpr std::chrono::milliseconds kHeldFilePoll{20};

// Every manager of this process, so a new one can tell a download that is ending from
// another download that holds the same file.
std::mutex gManagersLock;
std::vector<const TDownloadManager*> gManagers;  // guarded by gManagersLock
}  // namespace

TDownloadManager::TDownloadManager(std::shared_ptr<TMessageSink> sink, std::string partialPath,
                                   std::vector<std::string> mirrors, const TTarget& target,
                                   TEngineOptions options)
    : TThread(false),
      sink_(std::move(sink)),
      partialPath_(std::move(partialPath)),
      mirrors_(std::move(mirrors)),
      target_(target),
      options_(options) {
  THttpClient::GlobalInit();
  std::lock_guard<std::mutex> lock(gManagersLock);
  gManagers.push_back(this);
}

TDownloadManager::~TDownloadManager() {
  std::lock_guard<std::mutex> lock(gManagersLock);
  gManagers.erase(std::find(gManagers.begin(), gManagers.end(), this));
}

void TDownloadManager::Execute() {
  const std::vector<std::string> usable = ProbeMirrors();
  if (Terminated()) return;
  if (usable.empty()) {
    sink_->Post(WM_SETSTATUS, 0);
  } else {
    SetUp(usable);
  }
  // Dormant from here on: the front end uses this object from its own thread.
  SuspendSelf();
}

std::vector<std::string> TDownloadManager::ProbeMirrors() {
  std::vector<TMirrorOutcome> outcomes =
      ProbeMirrorList(mirrors_, target_.FileSize, options_, [this] { return !Terminated(); });
  std::vector<std::string> usable = UsableUrls(outcomes);
  std::vector<std::shared_ptr<THttpClient>> connections;
  for (TMirrorOutcome& outcome : outcomes) {
    if (outcome.Usable) connections.push_back(std::move(outcome.Connection));
    outcome.Connection.reset();
  }
  std::lock_guard<std::mutex> lock(stateLock_);
  outcomes_ = std::move(outcomes);
  probeConnections_ = std::move(connections);
  return usable;
}

std::vector<std::shared_ptr<THttpClient>> TDownloadManager::TakeProbeConnections() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return std::exchange(probeConnections_, {});
}

std::vector<TMirrorOutcome> TDownloadManager::MirrorOutcomes() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return outcomes_;
}

bool TDownloadManager::Ending() const {
  if (Terminated()) return true;
  const std::shared_ptr<TSaveThread> saver = SaveThread();
  return saver && saver->Terminated();
}

bool TDownloadManager::AnotherOfThisFileEnding() const {
  std::lock_guard<std::mutex> lock(gManagersLock);
  return std::any_of(gManagers.begin(), gManagers.end(), [this](const TDownloadManager* other) {
    return other != this && other->partialPath_ == partialPath_ && other->Ending();
  });
}

void TDownloadManager::WaitForEndingHolder() {
  const auto deadline = std::chrono::steady_clock::now() + kEndingHolderWait;
  while (AnotherOfThisFileEnding() && FileLockedElsewhere(partialPath_) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!Sleep(kHeldFilePoll)) return;
  }
}

void TDownloadManager::SetUp(const std::vector<std::string>& usable) {
  auto pool = std::make_shared<TPatchsManager>(static_cast<int32_t>(2 * usable.size()));
  std::shared_ptr<TSaveThread> saver;
  WaitForEndingHolder();
  if (Terminated()) return;
  try {
    saver = std::make_shared<TSaveThread>(sink_, partialPath_, target_, pool, options_);
  } catch (const std::exception& error) {
    sink_->Post(WM_DOWNLOADERROR, deOpenPartial, error.what());
    return;
  }
  const std::weak_ptr<TEngineEvents> events =
      std::static_pointer_cast<TDownloadManager>(shared_from_this());
  saver->SetEvents(events);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    pool_ = pool;
    saver_ = saver;
    rateBaseline_ = saver->Arrived();
  }
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    if (stopping_) {
      // Never started: dropping it here closes the file at once, whoever keeps this manager.
      std::lock_guard<std::mutex> stateLock(stateLock_);
      saver_.reset();
      return;
    }
    std::vector<std::shared_ptr<THttpClient>> connections = TakeProbeConnections();
    connections.resize(usable.size());
    rates_ = std::make_shared<TMirrorRates>(usable.size());
    for (auto& rate : *rates_)
      rate = std::make_shared<TRecentRate>();
    for (size_t i = 0; i < usable.size(); ++i) {
      auto worker =
          std::make_shared<TDownloadThread>(static_cast<int32_t>(i), usable[i], pool, saver,
                                            options_, events, rates_, std::move(connections[i]));
      workers_.push_back(worker);
      worker->Start();  // parks at once: created suspended
    }
  }
  sink_->Post(WM_SETSTATUS, 1);
  // Started after WM_SETSTATUS, so a file found complete reports its finish after it.
  saver->Start();
}

int64_t TDownloadManager::GetReceived() {
  std::shared_ptr<TSaveThread> saver = SaveThread();
  return saver ? saver->GetReceived() : 0;
}

int64_t TDownloadManager::SampleRates() {
  // Bytes that arrived, not the received counter: that one drops when a block is rejected.
  const std::shared_ptr<TSaveThread> saver = SaveThread();
  const int64_t arrived = saver ? saver->Arrived() : 0;
  std::lock_guard<std::mutex> lock(stateLock_);
  const int64_t rate = (arrived - rateBaseline_) / 3;
  rateBaseline_ = arrived;
  return rate;
}

void TDownloadManager::PauseAll() {
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    ++pauses_;
  }
  ForEachFetcher(&TThread::Suspend);
  // A pause keeps what was fetched so far: the waiting batch is synced now, not in a second.
  if (auto saver = SaveThread()) saver->RequestCommit();
}

void TDownloadManager::FlushStored() {
  // Generous: a slow disk may take a while, but an exit must not hang on a dead one.
  constexpr std::chrono::seconds kFlushWait{20};
  if (auto saver = SaveThread()) saver->CommitNow(kFlushWait);
}

void TDownloadManager::ResumeAll() {
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    if (pauses_ > 0) --pauses_;
  }
  ForEachFetcher(&TThread::Resume);
}

void TDownloadManager::ForEachFetcher(void (TThread::*action)()) {
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    for (const auto& worker : workers_)
      (*worker.*action)();
  }
  std::lock_guard<std::mutex> lock(takeoversLock_);
  for (const auto& takeover : takeovers_) {
    if (!takeover->Finished()) (*takeover.*action)();
  }
}

void TDownloadManager::BalanceWorkers() {
  std::lock_guard<std::mutex> lock(workersLock_);
  // The fastest idle mirrors choose first.
  std::vector<std::shared_ptr<TDownloadThread>> idle;
  for (const auto& worker : workers_) {
    if (!worker->Dropped() && !worker->Busy() && !worker->TakenOver()) idle.push_back(worker);
  }
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
    return a->Rate().BytesPerSecond() > b->Rate().BytesPerSecond();
  });
  for (const auto& worker : idle)
    BalanceForLocked(worker);
}

void TDownloadManager::WorkerIdle(int32_t index) {
  std::lock_guard<std::mutex> lock(workersLock_);
  if (index < 0 || static_cast<size_t>(index) >= workers_.size()) return;
  BalanceForLocked(workers_[static_cast<size_t>(index)]);
}

namespace {
// A mirror that sent nothing for this long counts as sending nothing at all.
constexpr std::chrono::milliseconds kSilentMirror{1000};
}  // namespace

void TDownloadManager::BalanceForLocked(const std::shared_ptr<TDownloadThread>& idle) {
  if (stopping_ || pauses_ > 0 || idle->Dropped() || idle->Busy() || idle->TakeoverFailed()) {
    return;
  }
  if (TakeoverRunningOnLocked(idle->Index())) return;
  const int64_t idleRate = idle->Rate().BytesPerSecond();
  const double idleRoundTrip = std::chrono::duration<double>(idle->Rate().FirstByteDelay()).count();
  // How much later than the idle mirror a block in flight would arrive, or nothing when it
  // would not.
  const auto lateBy = [&](const TRecentRate& rate, int64_t received,
                          int64_t length) -> std::optional<double> {
    const int64_t now = rate.BytesPerSecondNow(kSilentMirror);
    const double left = static_cast<double>(length - received);
    const double theirs = now > 0 ? left / static_cast<double>(now) : INFINITY;
    double mine = INFINITY;
    if (idleRate > 0) {
      mine = static_cast<double>(length) / static_cast<double>(idleRate) + idleRoundTrip;
    } else if (std::isinf(theirs)) {
      mine = 0;  // unmeasured, but anything beats a silent mirror
    }
    if (!(theirs > mine)) return std::nullopt;
    return std::isinf(theirs) ? INFINITY : theirs - mine;
  };

  std::shared_ptr<TDownloadThread> late;
  std::shared_ptr<TQuickDownLoad> lateTakeover;
  double mostLate = -1;
  for (const auto& worker : workers_) {
    if (worker == idle || worker->Dropped()) continue;
    const auto block = worker->BlockInFlight();
    if (!block) continue;
    const auto by = lateBy(worker->Rate(), block->Received, block->Length);
    if (by && *by > mostLate) {
      late = worker;
      mostLate = *by;
    }
  }
  for (const auto& takeover : Takeovers()) {
    if (takeover->Finished() || takeover->HandedOn() || takeover->BlockBytes() < 0) continue;
    const int64_t length = SaveThread()->Target().BlockLength(takeover->BlockNo());
    const auto by = lateBy(takeover->FastRate(), takeover->BlockBytes(), length);
    if (by && *by > mostLate) {
      lateTakeover = takeover;
      mostLate = *by;
    }
  }
  if (lateTakeover) {
    // The takeover's mirror turned slow: its block goes back to its worker, which the next
    // round may hand to this idle mirror.
    lateTakeover->Terminate();
    return;
  }
  if (!late) return;
  const auto ticket = late->TakeOver();
  if (!ticket) return;  // it just finished or was taken over
  auto takeover = std::make_shared<TQuickDownLoad>(
      idle->Url(), idle->Index(), late, ticket->SlotIndex, ticket->BlockNo, Pool(), SaveThread(),
      options_, rates_->at(static_cast<size_t>(idle->Index())), idle);
  {
    std::lock_guard<std::mutex> takeoversLock(takeoversLock_);
    takeovers_.push_back(takeover);
  }
  takeover->Start();
}

bool TDownloadManager::TakeoverRunningOnLocked(int32_t fastIndex) const {
  std::lock_guard<std::mutex> lock(takeoversLock_);
  return std::any_of(takeovers_.begin(), takeovers_.end(), [fastIndex](const auto& takeover) {
    return takeover->FastIndex() == fastIndex && !takeover->Finished();
  });
}

void TDownloadManager::BlockJudged(int32_t filler, int32_t, TBlockVerdict verdict) {
  if (auto worker = WorkerAt(filler)) worker->RecordVerdict(verdict);
}

void TDownloadManager::SaveStopped() {
  StopThreads();
}

void TDownloadManager::WorkerDropped(int32_t) {
  bool allDropped = true;
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    for (const auto& worker : workers_)
      allDropped = allDropped && worker->Dropped();
  }
  const std::shared_ptr<TSaveThread> saver = SaveThread();
  if (!allDropped || (saver && saver->Done())) return;
  if (noMirrorReported_.exchange(true)) return;
  StopThreads();
  sink_->Post(WM_SETSTATUS, 0);
}

void TDownloadManager::Terminate() {
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    stopping_ = true;
  }
  TThread::Terminate();
  StopThreads();
}

void TDownloadManager::StopThreads() {
  if (auto saver = SaveThread()) saver->Terminate();
  for (const auto& worker : Workers())
    worker->Terminate();
  for (const auto& takeover : Takeovers())
    takeover->Terminate();
}

void TDownloadManager::StopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    stopping_ = true;
  }
  TThread::Terminate();
  Join();
  StopThreads();
  if (auto saver = SaveThread()) saver->Join();
  for (const auto& worker : Workers())
    worker->Join();
  for (const auto& takeover : Takeovers())
    takeover->Join();
}

std::shared_ptr<TDownloadThread> TDownloadManager::WorkerAt(int32_t index) const {
  std::lock_guard<std::mutex> lock(workersLock_);
  if (index < 0 || static_cast<size_t>(index) >= workers_.size()) return nullptr;
  return workers_[static_cast<size_t>(index)];
}

std::vector<std::shared_ptr<TDownloadThread>> TDownloadManager::Workers() const {
  std::lock_guard<std::mutex> lock(workersLock_);
  return workers_;
}

std::vector<std::shared_ptr<TQuickDownLoad>> TDownloadManager::Takeovers() const {
  std::lock_guard<std::mutex> lock(takeoversLock_);
  return takeovers_;
}

std::shared_ptr<TSaveThread> TDownloadManager::SaveThread() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return saver_;
}

std::shared_ptr<TPatchsManager> TDownloadManager::Pool() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return pool_;
}

int64_t TDownloadManager::RateBaseline() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return rateBaseline_;
}

std::shared_ptr<TDownloadControl> NewDownloadManager(std::shared_ptr<TMessageSink> sink,
                                                     std::string partialPath,
                                                     std::vector<std::string> mirrors,
                                                     const TTarget& target,
                                                     TEngineOptions options) {
  auto manager = std::make_shared<TDownloadManager>(std::move(sink), std::move(partialPath),
                                                    std::move(mirrors), target, options);
  manager->Start();
  return manager;
}

}  // namespace fetchwell
