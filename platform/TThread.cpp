/*
 * Counted suspension built on one mutex and condition variable. Suspend, Resume, Terminate and
 * Wake change state under the mutex and notify. The thread itself parks only in ParkLocked,
 * reached from CheckPoint or SuspendSelf. attention_ mirrors whether a checkpoint must lock, and
 * UpdateAttentionLocked recomputes it after each change. Start hands the body a shared reference,
 * so the object lives until Run returns.
 */
#include "platform/TThread.h"

namespace fetchwell {

TThread::TThread(bool createSuspended) : suspendCount_(createSuspended ? 1 : 0) {
  // A thread created suspended must stop at the checkpoint before Execute, so attention_ starts
  // true.
  attention_.store(createSuspended);
}

TThread::~TThread() {
  std::lock_guard<std::mutex> guard(joinMutex_);
  if (!thread_.joinable()) return;
  // The last reference may be the one the body held: the thread then ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> guard(joinMutex_);
  if (started_.exchange(true)) return;
  // The object must already be owned by a shared_ptr, or shared_from_this throws.
  std::shared_ptr<TThread> self = shared_from_this();
  thread_ = std::thread([self]() mutable {
    self->Run();
    self.reset();  // may destroy the object on this thread; nothing touches it afterwards
  });
}

void TThread::Run() {
  // A thread terminated before its first checkpoint never runs Execute.
  if (CheckPoint()) Execute();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.store(true, std::memory_order_release);
    // Clearing parked_ lets WaitUntilParked report false once the body has ended.
    parked_ = false;
  }
  changed_.notify_all();
}

void TThread::Suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++suspendCount_;
  attention_.store(true, std::memory_order_release);
}

void TThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Extra Resume calls stop at zero, so they cannot bank credit against a later Suspend.
    if (suspendCount_ > 0) --suspendCount_;
    // Recomputed rather than cleared, since a subclass's MustStayParked may still hold the thread.
    UpdateAttentionLocked();
  }
  changed_.notify_all();
}

void TThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_.store(true, std::memory_order_release);
    attention_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

int32_t TThread::SuspendCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspendCount_;
}

bool TThread::IsParked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_;
}

void TThread::Join() {
  std::lock_guard<std::mutex> guard(joinMutex_);
  // Joining from the thread itself is skipped, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TThread::WaitUntilParked(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return parked_ || Finished(); });
  return parked_;
}

bool TThread::CheckPoint() {
  // The common case takes no lock while nothing asks the thread to stop.
  if (!attention_.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return ParkLocked(lock);
}

bool TThread::SuspendSelf() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++suspendCount_;
  attention_.store(true, std::memory_order_release);
  return ParkLocked(lock);
}

bool TThread::ParkLocked(std::unique_lock<std::mutex>& lock) {
  if (MustStayParked() && !Terminated()) {
    parked_ = true;
    changed_.notify_all();
    // Wake does not release a parked thread, since wakeRequested_ is not part of this predicate.
    changed_.wait(lock, [this] { return !MustStayParked() || Terminated(); });
    parked_ = false;
  }
  UpdateAttentionLocked();
  return !Terminated();
}

bool TThread::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, duration, [this] { return Terminated() || wakeRequested_; });
  // A Wake that arrived before Sleep began cuts this sleep short and is consumed by it.
  wakeRequested_ = false;
  return !Terminated();
}

void TThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeRequested_ = true;
  }
  changed_.notify_all();
}

void TThread::UpdateAttentionLocked() {
  // Terminated is included so that a terminated thread's checkpoint takes the lock and returns
  // false.
  attention_.store(Terminated() || MustStayParked(), std::memory_order_release);
}

}  // namespace fetchwell
