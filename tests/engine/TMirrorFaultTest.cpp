// The download finishes with a correct file whenever one mirror serves correct data, whatever
// the other does, and a failing mirror is not hammered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/EngineFixture.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

struct TFaultCase {
  const char* Name;
  TMirrorFaults Faults;
  // Whether the failing mirror keeps failing every request (so its request rate is bounded).
  bool FailsEveryRequest;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const TFaultCase& value, std::ostream* out) {
  *out << value.Name;
}

std::vector<TFaultCase> FaultCases() {
  std::vector<TFaultCase> cases;
  auto add = [&cases](const char* name, bool failsEvery, auto change) {
    TMirrorFaults faults;
    change(faults);
    cases.push_back({name, faults, failsEvery});
  };
  add("CorruptEveryResponse", false, [](TMirrorFaults& f) { f.CorruptEveryResponse = true; });
  add("CorruptSomeBlocks", false, [](TMirrorFaults& f) {
    f.CorruptRanges = BlockRanges({0, 1, 2, 7}, EngineFixture::kBlockSize);
  });
  add("CutShort", false, [](TMirrorFaults& f) { f.CutAfterBytes = 10000; });
  add("Stall", true, [](TMirrorFaults& f) { f.Stall = true; });
  add("StallMidBody", true, [](TMirrorFaults& f) { f.StallAfterBytes = 20000; });
  add("RefuseConnections", true, [](TMirrorFaults& f) { f.Refuse = TRefuseMode::CloseListener; });
  add("AcceptThenClose", true, [](TMirrorFaults& f) { f.Refuse = TRefuseMode::AcceptThenClose; });
  add("NotFound", true, [](TMirrorFaults& f) { f.NotFound = true; });
  add("Redirect", true, [](TMirrorFaults& f) { f.RedirectTo = "http://127.0.0.1:9/elsewhere"; });
  add("IgnoreRange", true, [](TMirrorFaults& f) { f.IgnoreRange = true; });
  add("EmptyRangeBody", true, [](TMirrorFaults& f) { f.EmptyRangeBody = true; });
  add("LiesAboutLength", false, [](TMirrorFaults& f) { f.WrongContentLength = true; });
  add("SendsMoreThanAsked", true, [](TMirrorFaults& f) { f.ExtraBodyBytes = 5000; });
  add("SlowHeaders", true, [](TMirrorFaults& f) { f.HeaderDelayMs = 4000; });
  add("Throttled", false, [](TMirrorFaults& f) { f.ThrottleBytesPerSecond = 40000; });
  return cases;
}

class FaultyMirror : public EngineFixture, public ::testing::WithParamInterface<TFaultCase> {};

// The faulty mirror passes the probe sound and turns bad before the workers start.
TEST_P(FaultyMirror, DownloadStillFinishesWithTheServedBytes) {
  TTestMirror& good = AddMirror();
  TTestMirror& bad = AddMirror();
  const auto started = std::chrono::steady_clock::now();
  // The bad mirror comes first, so it is asked for block 1 before the good one.
  const TDriveResult result =
      Run({bad.Url(), good.Url()}, [&] { bad.SetFaults(GetParam().Faults); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  ExpectCompleteFile();
  if (GetParam().FailsEveryRequest) {
    // Back-off: about ten requests a second at most, plus the first few.
    EXPECT_LE(bad.GetCount(), 5 + static_cast<int64_t>(10 * seconds)) << seconds << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(EachFault, FaultyMirror, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

using MirrorFailures = EngineFixture;

// A mirror whose bodies run on past every asked range, next to a slow sound one: once the
// download is stopped half-way, every block still missing on disk holds only the zeros it
// was created with. A block written with its run-on bytes would spill the next block's
// content there.
TEST_F(MirrorFailures, NothingLandsPastABlocksEnd) {
  TTestMirror& runOn = AddMirror();
  TTestMirror& slow = AddMirror({.ThrottleBytesPerSecond = 300000});
  StartDownload({runOn.Url(), slow.Url()});
  const auto ready = sink_->Next(10s);
  ASSERT_TRUE(ready && ready->Message == WM_SETSTATUS && ready->WParam == 1);
  runOn.SetFaults({.ExtraBodyBytes = kBlockSize});
  manager_->ResumeAll();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string map = manager_->SaveThread()->StatusMap();
        return std::count(map.begin(), map.end(), '2') >= 4;
      },
      30s));
  ASSERT_GT(runOn.GetCount(), 0) << "the run-on mirror was never asked";
  const std::shared_ptr<TSaveThread> saver = manager_->SaveThread();
  StopDownload();
  // The save thread's own map: a block is written before it says "2" there.
  const std::string map = saver->StatusMap();
  ASSERT_NE(map.find_first_not_of('2'), std::string::npos)
      << "every block was stored: nothing to look at";

  const std::string file = ReadWholeFile(PartialPath());
  ASSERT_GE(file.size(), static_cast<size_t>(target_.FileSize));
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    const std::string bytes = file.substr(static_cast<size_t>(target_.BlockStart(blockNo)),
                                          static_cast<size_t>(target_.BlockLength(blockNo)));
    if (map[blockNo - 1] != '2') {
      EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos)
          << "bytes landed in missing block " << blockNo;
    } else {
      EXPECT_EQ(bytes,
                content_->substr(static_cast<size_t>(target_.BlockStart(blockNo)), bytes.size()))
          << "stored block " << blockNo;
    }
  }
}

TEST_F(MirrorFailures, FailingMirrorIsAskedAtMostAboutTenTimesASecond) {
  TTestMirror& good = AddMirror({.ThrottleBytesPerSecond = 400000});
  TTestMirror& bad = AddMirror();
  const auto started = std::chrono::steady_clock::now();
  const TDriveResult result =
      Run({bad.Url(), good.Url()}, [&] { bad.SetFaults({.NotFound = true}); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(result.Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  ASSERT_GT(seconds, 2.0) << "the good mirror should have been slow enough to measure";
  EXPECT_LE(static_cast<double>(bad.GetCount()), 2 + 10 * seconds);
  EXPECT_GE(bad.GetCount(), 3) << "the failing mirror should still have been tried again";
}

TEST_F(MirrorFailures, NoUsableMirrorLeftStopsAndKeepsThePartialFile) {
  TTestMirror& only = AddMirror();
  TEngineOptions options = QuickOptions();
  options.DropAfterFailedPasses = 4;
  const TDriveResult result = Run(
      {only.Url()}, [&] { only.SetFaults({.NotFound = true}); }, options);
  ASSERT_EQ(result.Outcome, TOutcome::NoMirror);
  EXPECT_EQ(sink_->Count(WM_SETSTATUS), 2);  // 1 when ready, 0 when the last mirror went
  EXPECT_TRUE(FileExists(PartialPath()));
  EXPECT_LE(only.GetCount(), 4);
  // The file is free again: a later run with a sound mirror resumes it.
  StopDownload();
  TTestMirror& sound = AddMirror();
  ASSERT_EQ(Run({sound.Url()}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
}

TEST_F(MirrorFailures, MirrorSendingOnlyCorruptBlocksIsDropped) {
  TTestMirror& corrupt = AddMirror();
  const TDriveResult result = Run({corrupt.Url()}, [&] { corrupt.SetFaults(EveryBlockCorrupt()); });
  ASSERT_EQ(result.Outcome, TOutcome::NoMirror);
  EXPECT_TRUE(manager_->Workers().at(0)->Dropped());
  // Three bad blocks drop it; the verdicts arrive a little after the requests.
  EXPECT_LE(corrupt.GetCount(), 8);
}

// Remembers what the engine tells a front end: drops with their reasons, bytes per mirror.
class TRecordingObserver : public TEngineObserver {
 public:
  void MirrorDropped(const std::string& url, const std::string& why) override {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_[url].push_back(why);
  }
  void MirrorReceived(const std::string& url, int64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_[url] += bytes;
  }
  std::map<std::string, std::vector<std::string>> Drops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
  }
  std::map<std::string, int64_t> Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> drops_;
  std::map<std::string, int64_t> bytes_;
};

// A corrupt mirror and a failing one are each dropped once with what they did; every byte
// received is counted for the mirror that sent it.
TEST_F(MirrorFailures, ObserverHearsEachDropWithItsReasonAndEachMirrorsBytes) {
  TTestMirror& good = AddMirror({.ThrottleBytesPerSecond = 400000});
  TTestMirror& corrupt = AddMirror();
  TTestMirror& missing = AddMirror();
  auto observer = std::make_shared<TRecordingObserver>();
  TEngineOptions options = QuickOptions();
  options.DropAfterFailedPasses = 4;
  options.Observer = observer;
  const TDriveResult result = Run(
      {good.Url(), corrupt.Url(), missing.Url()},
      [&] {
        corrupt.SetFaults(EveryBlockCorrupt());
        missing.SetFaults({.NotFound = true});
      },
      options);
  ASSERT_EQ(result.Outcome, TOutcome::Finished);
  ExpectCompleteFile();

  const auto drops = observer->Drops();
  EXPECT_EQ(drops.count(good.Url()), 0u);
  EXPECT_EQ(drops.at(corrupt.Url()),
            std::vector<std::string>{"3 blocks in a row failed the digest check"});
  EXPECT_EQ(drops.at(missing.Url()),
            std::vector<std::string>{
                "4 tries in a row without a whole block (last: HTTP status 404 to a ranged "
                "request)"});
  // Each mirror's count is what it sent (less any bytes still in flight when a connection
  // was dropped), and together they hold at least the whole file.
  const auto bytes = observer->Bytes();
  int64_t total = 0;
  for (TTestMirror* mirror : {&good, &corrupt}) {
    EXPECT_GT(bytes.at(mirror->Url()), 0);
    EXPECT_LE(bytes.at(mirror->Url()), mirror->BodyBytesSent());
    total += bytes.at(mirror->Url());
  }
  EXPECT_GE(total, static_cast<int64_t>(content_->size()));
  EXPECT_EQ(bytes.count(missing.Url()), 0u) << "a 404 sends no body bytes";
}

}  // namespace
}  // namespace fetchwell::test
