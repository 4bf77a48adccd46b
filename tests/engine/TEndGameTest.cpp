// The end game and liveness: whatever the mirrors do, while one good mirror exists the
// download finishes, and a pause stops every request, takeovers included. Each bound here only
// fails on a hang: the silence limit is set far beyond it, so only the end game can finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "tests/engine/EngineFixture.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// Requests that go silent are never given up by the silence limit within a test.
TEngineOptions PatientOptions() {
  TEngineOptions options = QuickOptions();
  options.SilenceTimeout = 600s;
  return options;
}

struct TBadMirror {
  const char* Name;
  TMirrorFaults Faults;
};

void PrintTo(const TBadMirror& value, std::ostream* out) {
  *out << value.Name;
}

class BadMirrorBesideAGoodOne : public EngineFixture,
                                public ::testing::WithParamInterface<TBadMirror> {};

// The bad mirror is listed first, so it holds blocks from the start; the good one must end
// up with all of them, the bad one's block in flight included.
TEST_P(BadMirrorBesideAGoodOne, TheDownloadFinishes) {
  TTestMirror& bad = AddMirror();
  TTestMirror& good = AddMirror({.ThrottleBytesPerSecond = 2'000'000});
  const TDriveResult result = Run(
      {bad.Url(), good.Url()}, [&] { bad.SetFaults(GetParam().Faults); }, PatientOptions(), 120s);
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
}

INSTANTIATE_TEST_SUITE_P(EachFault, BadMirrorBesideAGoodOne,
                         ::testing::Values(
                             // One body byte per response, for ever.
                             TBadMirror{"OneBytePerResponse", {.CutAfterBytes = 1}},
                             // A few bytes a second: never silent long enough to fail.
                             TBadMirror{"FewBytesASecond", {.ThrottleBytesPerSecond = 20}},
                             // Sends part of each response, then nothing.
                             TBadMirror{"StallsMidBlock", {.StallAfterBytes = 5000}},
                             // Answers nothing at all once the download runs.
                             TBadMirror{"StallsAtOnce", {.Stall = true}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A resume with fewer missing blocks than mirrors: the first mirror claims a missing block and
// goes silent; the idle mirrors (never measured) must take it over.
TEST_F(EngineFixture, ResumeWithFewerMissingBlocksThanMirrorsFinishes) {
  // The first run stores every block but the last two, which arrive corrupt.
  TTestMirror& first = AddMirror({.CorruptRanges = BlockRanges({18, 19}, kBlockSize)});
  TEngineOptions firstRun = QuickOptions();
  firstRun.DropAfterCorruptBlocks = 1000;
  StartDownload({first.Url()}, firstRun);
  ASSERT_TRUE(sink_->Next(10s));
  manager_->ResumeAll();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string map = manager_->SaveThread()->StatusMap();
        return std::count(map.begin(), map.end(), '2') == kBlocks - 2;
      },
      30s));
  StopDownload();

  // Now the first mirror answers the probe but sends no body byte.
  first.SetFaults({.StallAfterBytes = 0});
  TTestMirror& b = AddMirror();
  TTestMirror& c = AddMirror();
  TTestMirror& d = AddMirror();
  const TDriveResult result =
      Run({first.Url(), b.Url(), c.Url(), d.Url()}, {}, PatientOptions(), 60s);
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
}

class FastMirrorTurningBad : public EngineFixture,
                             public ::testing::WithParamInterface<TBadMirror> {};

// The fastest mirror serves well, then fails the moment it first takes over a slow worker's
// block; the slow workers get their blocks back and finish.
TEST_P(FastMirrorTurningBad, SlowMirrorsStillFinishTheDownload) {
  TTestMirror& slowA = AddMirror({.ThrottleBytesPerSecond = 60000});
  TTestMirror& slowB = AddMirror({.ThrottleBytesPerSecond = 60000});
  TTestMirror& fast = AddMirror();
  std::atomic<bool> done{false};
  std::thread spoiler;
  const TDriveResult result = Run(
      {slowA.Url(), slowB.Url(), fast.Url()},
      [&] {
        spoiler = std::thread([&] {
          WaitFor([&] { return done.load() || !manager_->Takeovers().empty(); }, 120s);
          fast.SetFaults(GetParam().Faults);
        });
      },
      PatientOptions(), 120s);
  done = true;
  spoiler.join();
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
  EXPECT_FALSE(manager_->Takeovers().empty()) << "the end game never took a block over";
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, FastMirrorTurningBad,
    ::testing::Values(TBadMirror{"Corrupt", EngineFixture::EveryBlockCorrupt()},
                      TBadMirror{"NotFound", {.NotFound = true}},
                      TBadMirror{"Stall", {.Stall = true}},
                      TBadMirror{"StallMidBlock", {.StallAfterBytes = 1000}},
                      TBadMirror{"CutShort", {.CutAfterBytes = 1000}},
                      TBadMirror{"Refuse", {.Refuse = TRefuseMode::CloseListener}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every mirror fails for a while (the user's own line is down), then comes back: the download
// goes on instead of reporting that no mirror is left.
TEST_F(EngineFixture, ShortLossOfEveryMirrorIsRiddenOut) {
  TTestMirror& a = AddMirror({.ThrottleBytesPerSecond = 200000});
  TTestMirror& b = AddMirror({.ThrottleBytesPerSecond = 200000});
  TEngineOptions options = QuickOptions();
  options.DropAfterFailedPasses = 3;
  options.KeepRetryingFor = 60s;
  std::thread outage;
  const TDriveResult result = Run(
      {a.Url(), b.Url()},
      [&] {
        outage = std::thread([&] {
          WaitFor([&] { return manager_->GetReceived() > 3 * kBlockSize; }, 30s);
          for (TTestMirror* mirror : {&a, &b}) {
            mirror->UpdateFaults([](TMirrorFaults& f) { f.Refuse = TRefuseMode::CloseListener; });
            mirror->CutConnections();
          }
          std::this_thread::sleep_for(3s);  // well past three failed tries each
          for (TTestMirror* mirror : {&a, &b})
            mirror->UpdateFaults([](TMirrorFaults& f) { f.Refuse = TRefuseMode::None; });
        });
      },
      options, 120s);
  outage.join();
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
}

// "Pause" in the end game: a trickling mirror holds the last block and the idle fast one
// would take it over, but no request starts and no body byte arrives until "Continue".
TEST_F(EngineFixture, PauseInTheEndGameStopsEveryRequestUntilContinue) {
  TTestMirror& trickle = AddMirror();
  TTestMirror& fast = AddMirror({.ThrottleBytesPerSecond = 2'000'000});
  StartDownload({trickle.Url(), fast.Url()}, PatientOptions());
  ASSERT_TRUE(sink_->Next(10s));
  trickle.SetFaults({.ThrottleBytesPerSecond = 20});
  manager_->ResumeAll();
  // The end game has begun: nothing is left to hand out.
  ASSERT_TRUE(WaitFor([&] { return sink_->Count(WM_ADJUSTURL) == 1; }, 30s));
  manager_->PauseAll();
  manager_->BalanceWorkers();  // the window's answer to the end game, during the pause
  std::this_thread::sleep_for(2s);
  // What the mirrors sent may still sit in the socket buffers; what counts is what arrived.
  const int64_t arrived = manager_->SaveThread()->Arrived();
  const int64_t requests = trickle.GetCount() + fast.GetCount();
  const size_t takeovers = manager_->Takeovers().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(manager_->SaveThread()->Arrived(), arrived);
  EXPECT_EQ(trickle.GetCount() + fast.GetCount(), requests);
  EXPECT_EQ(manager_->Takeovers().size(), takeovers) << "no takeover starts while paused";

  manager_->ResumeAll();
  const TDriveResult result = Drive(*manager_, *sink_, 60s);
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
}

}  // namespace
}  // namespace fetchwell::test
