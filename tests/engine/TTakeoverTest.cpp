// The end-game takeover and counted pause/continue.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/engine/EngineFixture.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using Takeover = EngineFixture;

bool ParkedWithCount(const TThread& thread, int32_t count) {
  return thread.IsParked() && thread.SuspendCount() == count;
}

// A fast mirror and a very slow one: the fast worker runs out of blocks while the slow one is
// still on its first, which is then finished from the fast mirror.
TEST_F(Takeover, SlowWorkersBlockIsFinishedFromTheFastMirror) {
  TTestMirror& slow = AddMirror({.ThrottleBytesPerSecond = 20000});
  TTestMirror& fast = AddMirror();
  const TDriveResult result = Run({slow.Url(), fast.Url()});
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();

  const auto takeovers = manager_->Takeovers();
  ASSERT_GE(takeovers.size(), 1u);
  const auto slowWorker = manager_->Workers().at(0);
  for (const auto& each : takeovers) {
    EXPECT_EQ(each->Worker(), slowWorker);
    EXPECT_EQ(each->Url(), fast.Url());
  }
  const auto& takeover = takeovers[0];
  // The fast mirror was asked for exactly the rest of the slow worker's block.
  const int64_t offset = takeover->Offset();
  ASSERT_GE(offset, 0);
  const std::string expected =
      "bytes=" + std::to_string(target_.BlockStart(takeover->BlockNo()) + offset) + "-" +
      std::to_string(target_.BlockEnd(takeover->BlockNo()));
  const auto ranges = fast.RangeHeaders();
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), expected), ranges.end()) << expected;

  // The slow worker went back to work once its block was handed on, found every block
  // stored and suspended itself.
  EXPECT_TRUE(
      WaitFor([&] { return !slowWorker->TakenOver() && ParkedWithCount(*slowWorker, 1); }, 5s));
}

TEST_F(Takeover, PauseAndContinueLeaveSelfSuspendedWorkersSuspended) {
  TTestMirror& slow = AddMirror({.ThrottleBytesPerSecond = 20000});
  TTestMirror& fast = AddMirror();
  ASSERT_EQ(Run({slow.Url(), fast.Url()}).Outcome, TOutcome::Finished);
  const auto slowWorker = manager_->Workers().at(0);
  const auto fastWorker = manager_->Workers().at(1);
  // Both found no block left and suspended themselves.
  ASSERT_TRUE(WaitFor([&] { return ParkedWithCount(*fastWorker, 1); }, 5s));
  ASSERT_TRUE(WaitFor([&] { return ParkedWithCount(*slowWorker, 1); }, 5s));
  for (int cycle = 0; cycle < 3; ++cycle) {
    manager_->PauseAll();
    EXPECT_EQ(fastWorker->SuspendCount(), 2);
    EXPECT_EQ(slowWorker->SuspendCount(), 2);
    manager_->ResumeAll();
  }
  EXPECT_TRUE(ParkedWithCount(*fastWorker, 1));
  EXPECT_TRUE(ParkedWithCount(*slowWorker, 1));
}

TEST_F(Takeover, PauseStopsReceivingWithoutBlockingAndContinueFinishes) {
  TTestMirror& mirror = AddMirror({.ThrottleBytesPerSecond = 300000});
  StartDownload({mirror.Url()});
  const auto ready = sink_->Next(10s);
  ASSERT_TRUE(ready && ready->WParam == 1);
  manager_->ResumeAll();
  ASSERT_TRUE(WaitFor([&] { return manager_->GetReceived() > 100000; }, 10s));

  manager_->PauseAll();
  const auto worker = manager_->Workers().at(0);
  ASSERT_TRUE(WaitFor([&] { return worker->IsParked(); }, 5s));
  const int64_t pausedAt = manager_->GetReceived();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager_->GetReceived(), pausedAt);
  EXPECT_LT(pausedAt, target_.FileSize - 1);

  manager_->ResumeAll();
  ASSERT_EQ(Drive(*manager_, *sink_, 60s).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
}

TEST_F(Takeover, PauseNeverWaitsForAWorkerOnASilentConnection) {
  TTestMirror& mirror = AddMirror();
  TEngineOptions options = QuickOptions();
  options.SilenceTimeout = 30s;
  StartDownload({mirror.Url()}, options);
  const auto ready = sink_->Next(10s);
  ASSERT_TRUE(ready && ready->WParam == 1);
  mirror.SetFaults({.Stall = true});
  manager_->ResumeAll();
  ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() == 1; }, 5s));

  const auto before = std::chrono::steady_clock::now();
  manager_->PauseAll();
  manager_->BalanceWorkers();
  manager_->ResumeAll();
  manager_->PauseAll();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  // The stalled worker still parks: libcurl calls back about once a second while silent.
  const auto worker = manager_->Workers().at(0);
  EXPECT_TRUE(WaitFor([&] { return worker->IsParked(); }, 5s));
}

}  // namespace
}  // namespace fetchwell::test
