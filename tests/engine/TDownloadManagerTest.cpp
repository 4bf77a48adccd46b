/*
 * Drives the download manager end to end against local test mirrors that the fixture sets up. Each
 * test adds mirrors, starts a manager on a partial file and pumps the messages it posts through a
 * recording sink. It then checks the outcome, the message counts, the save thread's status map and
 * the rate counters. Tests that must act mid-run start the download and wait for the first posted
 * message. Only then do they call ResumeAll, so the workers begin fetching after the test has set
 * up what it needs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/TFileStream.h"
#include "tests/engine/EngineFixture.h"
#include "tests/support/TFileSizeLimit.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using DownloadManager = EngineFixture;

TEST_F(DownloadManager, WholeDownloadFromSeveralMirrorsEndsWithTheServedBytes) {
  AddMirror();
  AddMirror();
  AddMirror();
  const TDriveResult result = Run(Urls());
  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  // On success the last message's detail carries the path of the finished file.
  EXPECT_EQ(result.Last.Detail, FinalPath());
  ExpectCompleteFile();
  EXPECT_EQ(sink_->Count(WM_SETSTATUS), 1);
  // Posted by the first request for a block that found none left, which may come after the end.
  EXPECT_TRUE(WaitFor([&] { return sink_->Count(WM_ADJUSTURL) == 1; }, 5s));
  EXPECT_EQ(sink_->Count(WM_DOWNLOADFINISH), 1);
  EXPECT_EQ(sink_->Count(WM_DOWNLOADERROR), 0);
  EXPECT_EQ(manager_->GetReceived(), target_.FileSize);  // every block stored
}

TEST_F(DownloadManager, PartialFileThatCannotBeCreatedIsReportedNotLeftConnecting) {
  AddMirror();
  sink_ = std::make_shared<TRecordingSink>();
  manager_ =
      StartManager(sink_, sandbox_.File("missing/x.exe.sl"), Urls(), target_, QuickOptions());
  const TDriveResult result = Drive(*manager_, *sink_, 10s);
  ASSERT_EQ(result.Outcome, TOutcome::Error);
  EXPECT_EQ(result.Last.WParam, deOpenPartial);
  EXPECT_NE(result.Last.Detail.find("missing/x.exe.sl"), std::string::npos) << result.Last.Detail;
  // The open failed before any worker was made, so nothing is left trying to connect.
  EXPECT_TRUE(manager_->Workers().empty());
}

TEST_F(DownloadManager, PartialFileLockedByAnotherDownloadIsReported) {
  AddMirror();
  ASSERT_EQ(Run(Urls(), {}, QuickOptions(), 10s).Outcome, TOutcome::Finished);
  std::remove(FinalPath().c_str());
  { TFileStream create(PartialPath(), TFileMode::CreateReplacing); }
  TFileStream holder(PartialPath(), TFileMode::OpenExisting);  // holds the file's lock
  StopDownload();
  const TDriveResult result = Run(Urls(), {}, QuickOptions(), 10s);
  ASSERT_EQ(result.Outcome, TOutcome::Error);
  EXPECT_EQ(result.Last.WParam, deOpenPartial);
  EXPECT_FALSE(result.Last.Detail.empty());
}

TEST_F(DownloadManager, StoppedDownloadResumesFromTheStoredBlocks) {
  TTestMirror& mirror = AddMirror({.ThrottleBytesPerSecond = 400000});
  StartDownload(Urls());
  ASSERT_TRUE(sink_->Next(10s));
  manager_->ResumeAll();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string map = manager_->SaveThread()->StatusMap();
        // '2' marks a stored block in the status map; under the throttle, five stored blocks put
        // the stop below in the middle of the download.
        return std::count(map.begin(), map.end(), '2') >= 5;
      },
      20s));
  StopDownload();
  const int64_t firstRunGets = mirror.GetCount();

  // Clears the throttle so the resumed run goes at full speed.
  mirror.SetFaults({});
  StartDownload(Urls());
  ASSERT_TRUE(sink_->Next(10s));
  const std::string map = manager_->SaveThread()->StatusMap();
  const int64_t stored = std::count(map.begin(), map.end(), '2');
  ASSERT_GE(stored, 5);
  EXPECT_EQ(map.find('1'), std::string::npos) << "nothing is in transit at open";
  // Stored bytes never count as speed.
  EXPECT_EQ(manager_->RateBaseline(), 0);
  EXPECT_EQ(manager_->SampleRates(), 0);
  manager_->ResumeAll();
  ASSERT_EQ(Drive(*manager_, *sink_, 60s).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  // Blocks already stored are not asked for again: the second run makes at most one request for
  // each block still missing.
  EXPECT_LE(mirror.GetCount() - firstRunGets, kBlocks - stored);
}

TEST_F(DownloadManager, SampleRatesDividesTheGrowthSinceTheLastSampleByThree) {
  AddMirror();
  ASSERT_EQ(Run(Urls()).Outcome, TOutcome::Finished);
  // After a finished run the first sample sees the whole FileSize of growth and yields a third of
  // it; the second sees no growth and yields zero.
  EXPECT_EQ(manager_->SampleRates(), target_.FileSize / 3);
  EXPECT_EQ(manager_->SampleRates(), 0);
}

// Every store step fails (the disk is "full"): the manager reports it once, naming the file,
// and every thread of the download ends by itself and lets go of the partial file, so a new
// start can open it at once.
TEST_F(DownloadManager, StoreFailureEndsTheDownloadsThreadsAndFreesTheFile) {
  AddMirror();
  StartDownload(Urls());
  const auto ready = sink_->Next(10s);
  ASSERT_TRUE(ready && ready->Message == WM_SETSTATUS && ready->WParam == 1);
  std::optional<TPosted> error;
  {
    const TFileSizeLimit full(0);  // every write fails with EFBIG
    manager_->ResumeAll();
    for (auto next = sink_->Next(30s); next; next = sink_->Next(30s)) {
      if (next->Message == WM_DOWNLOADERROR || next->Message == WM_DOWNLOADFINISH) {
        error = next;
        break;
      }
    }
  }
  // The size limit was lifted when the block above ended, so the file checks below can write and
  // open normally.
  ASSERT_TRUE(error.has_value()) << "no outcome within the bound";
  ASSERT_EQ(error->Message, WM_DOWNLOADERROR);
  EXPECT_EQ(error->WParam, deStore);
  EXPECT_NE(error->Detail.find(PartialPath()), std::string::npos) << error->Detail;

  // Handles to the save thread and every worker are taken now and polled until each reports it has
  // finished.
  const auto saver = manager_->SaveThread();
  const auto workers = manager_->Workers();
  EXPECT_TRUE(WaitFor(
      [&] {
        return saver->Finished() && std::all_of(workers.begin(), workers.end(),
                                                [](const auto& w) { return w->Finished(); });
      },
      30s))
      << "a thread of the stopped download is still running";
  // Opening the partial file succeeds only once no thread of the download holds it.
  EXPECT_NO_THROW(TFileStream(PartialPath(), TFileMode::OpenExisting)) << "the file is still held";
  EXPECT_EQ(sink_->Count(WM_DOWNLOADERROR), 1);
}

}  // namespace
}  // namespace fetchwell::test
