// Counted suspension at safe points: Suspend and Resume never wait, a thread parks only at
// its checkpoints, and counts survive any interleaving.
#include "platform/TThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/WaitFor.h"

namespace fetchwell {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// Counts its passes through a checkpoint; may suspend itself once after a number of passes.
class CountingThread : public TThread {
 public:
  explicit CountingThread(bool createSuspended, int64_t selfSuspendAt = -1)
      : TThread(createSuspended), selfSuspendAt_(selfSuspendAt) {}
  int64_t Passes() const { return passes_.load(); }

 protected:
  void Execute() override {
    while (CheckPoint()) {
      const int64_t passes = passes_.fetch_add(1) + 1;
      if (passes == selfSuspendAt_) SuspendSelf();
      std::this_thread::yield();
    }
  }

 private:
  const int64_t selfSuspendAt_;
  std::atomic<int64_t> passes_{0};
};

// A started counting thread, terminated and joined when the test ends.
class RunningThread {
 public:
  explicit RunningThread(bool createSuspended, int64_t selfSuspendAt = -1)
      : thread_(std::make_shared<CountingThread>(createSuspended, selfSuspendAt)) {
    thread_->Start();
  }
  ~RunningThread() {
    thread_->Terminate();
    thread_->Join();
  }
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;
  CountingThread* operator->() const { return thread_.get(); }

 private:
  std::shared_ptr<CountingThread> thread_;
};

TEST(Thread, CreatedSuspendedRunsOnlyAfterResume) {
  RunningThread thread(true);
  ASSERT_TRUE(thread->WaitUntilParked(5s));
  EXPECT_EQ(thread->Passes(), 0);
  EXPECT_EQ(thread->SuspendCount(), 1);
  thread->Resume();
  EXPECT_TRUE(WaitFor([&] { return thread->Passes() > 0; }, 5s));
}

TEST(Thread, SuspensionsAreCountedAndResumeNeverGoesBelowZero) {
  RunningThread thread(false);
  thread->Resume();  // at zero already: changes nothing
  thread->Suspend();
  thread->Suspend();
  ASSERT_TRUE(thread->WaitUntilParked(5s));
  thread->Resume();
  const int64_t parkedAt = thread->Passes();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(thread->IsParked());
  EXPECT_EQ(thread->Passes(), parkedAt);
  thread->Resume();
  EXPECT_TRUE(WaitFor([&] { return thread->Passes() > parkedAt; }, 5s));
  EXPECT_EQ(thread->SuspendCount(), 0);
}

TEST(Thread, SelfSuspensionOutlastsAnyNumberOfPauseAndContinueCycles) {
  RunningThread thread(false, 100);
  ASSERT_TRUE(WaitFor([&] { return thread->Passes() == 100 && thread->IsParked(); }, 5s));
  for (int i = 0; i < 1000; ++i) {
    thread->Suspend();
    thread->Resume();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread->Passes(), 100);
  EXPECT_EQ(thread->SuspendCount(), 1);
  thread->Resume();
  EXPECT_TRUE(WaitFor([&] { return thread->Passes() > 100; }, 5s));
}

TEST(Thread, TerminateReleasesAParkedThread) {
  auto thread = std::make_shared<CountingThread>(true);
  thread->Start();
  ASSERT_TRUE(thread->WaitUntilParked(5s));
  thread->Terminate();
  thread->Join();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->Passes(), 0);
}

TEST(Thread, ThreadOutlivesTheCallersReferences) {
  std::weak_ptr<CountingThread> weak;
  {
    auto thread = std::make_shared<CountingThread>(false);
    weak = thread;
    thread->Start();
  }
  auto thread = weak.lock();
  ASSERT_TRUE(thread) << "a running thread keeps itself alive";
  thread->Terminate();
  thread->Join();
}

// Thousands of suspend/resume cycles from several threads at once: every Suspend is matched
// by a Resume, so the thread must end up running with a count of zero, and no call may hang
// (the test's budget ends a hang).
TEST(Thread, StressOfSuspendAndResumeFromSeveralThreads) {
  RunningThread thread(false);
  constexpr int kCallers = 4;
  constexpr int kCycles = 5000;
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        thread->Suspend();
        if (i % 7 == 0) std::this_thread::yield();
        thread->Resume();
      }
      done.fetch_add(1);
    });
  }
  const bool finished = WaitFor([&] { return done.load() == kCallers; }, 60s);
  for (auto& caller : callers)
    caller.join();
  ASSERT_TRUE(finished) << "suspend/resume hung";
  EXPECT_EQ(thread->SuspendCount(), 0);
  const int64_t passes = thread->Passes();
  EXPECT_TRUE(WaitFor([&] { return thread->Passes() > passes; }, 5s)) << "thread left parked";
}

}  // namespace
}  // namespace fetchwell
