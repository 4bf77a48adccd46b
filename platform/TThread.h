// A thread with counted suspension that takes effect only at the thread's own safe points.
//
// Suspend and Resume change a counter and return at once; they never wait for the thread.
// The thread parks when it reaches a checkpoint while the counter is above zero (or while a
// subclass holds it, see MustStayParked), and a flag tells others that it is parked. Because
// a thread stops only at points where it holds no lock of the engine, suspending it can never
// freeze another thread that needs one of those locks.
//
// Ownership: threads are held by shared_ptr. While its body runs the thread holds a reference
// to itself, so the program may drop its own references and never join; Join is for callers
// (tests, shutdown) that want every thread gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace fetchwell {

class TThread : public std::enable_shared_from_this<TThread> {
 public:
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Launches the body. A thread created suspended parks before its body starts and begins
  // once its counter comes back to zero. Call once, on an object owned by a shared_ptr.
  void Start();

  // Counted: each Suspend adds one, each Resume takes one away (never below zero).
  void Suspend();
  void Resume();
  // Sets the termination flag and releases a parked or sleeping thread; the body sees it at
  // its next checkpoint and returns. Never waits.
  void Terminate();

  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  int32_t SuspendCount() const;
  bool IsParked() const;
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // Waits until the thread's body has returned and joins it. Must not be called by the
  // thread itself; a thread that was never started counts as finished.
  void Join();
  // Waits up to timeout for the thread to be parked; false when it is not parked by then or
  // has finished.
  bool WaitUntilParked(std::chrono::milliseconds timeout) const;

 protected:
  explicit TThread(bool createSuspended);

  virtual void Execute() = 0;

  // A safe point: parks while the thread must stay parked. Returns false once the thread
  // is terminated, so loops can read `while (CheckPoint())`.
  bool CheckPoint();
  // Suspends itself and parks at once (counted like any Suspend).
  bool SuspendSelf();
  // Sleeps up to duration, woken early by Terminate or Wake. Not a safe point. Returns
  // false once terminated.
  bool Sleep(std::chrono::milliseconds duration);
  void Wake();

  // The one mutex and condition variable of this thread's state; subclasses keep their own
  // park-related state under the same mutex so that one wait sees every change.
  std::mutex& StateMutex() const { return mutex_; }
  std::condition_variable& StateChanged() const { return changed_; }
  // Parks, with the state mutex held by lock, while the thread must stay parked and is not
  // terminated; returns !Terminated().
  bool ParkLocked(std::unique_lock<std::mutex>& lock);
  // Extra reasons to stay parked beyond the counter; evaluated with the state mutex held.
  virtual bool MustStayParked() const { return suspendCount_ > 0; }
  // Call, with the state mutex held, after changing anything MustStayParked reads, so the
  // cheap path of CheckPoint sees it; notify StateChanged() after unlocking.
  void UpdateAttentionLocked();
  int32_t SuspendCountLocked() const { return suspendCount_; }
  bool ParkedLocked() const { return parked_; }

 private:
  void Run();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int32_t suspendCount_ = 0;    // guarded by mutex_
  bool parked_ = false;         // guarded by mutex_
  bool wakeRequested_ = false;  // guarded by mutex_
  // Set whenever the thread may have to stop at a checkpoint, so the common case of a
  // checkpoint (called for every piece of a response) takes no lock.
  std::atomic<bool> attention_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};

  std::mutex joinMutex_;  // guards thread_ between Start, Join and the destructor
  std::thread thread_;
};

}  // namespace fetchwell
