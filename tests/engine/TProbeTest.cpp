// The mirror probe: which list entries become workers.
#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using MirrorProbe = EngineFixture;

std::vector<std::string> WorkerUrls(const TDownloadManager& manager) {
  std::vector<std::string> urls;
  for (const auto& worker : manager.Workers())
    urls.push_back(worker->Url());
  return urls;
}

TEST_F(MirrorProbe, EveryPassingEntryGetsAWorkerAndTwoSlotsDuplicatesIncluded) {
  TTestMirror& a = AddMirror();
  TTestMirror& b = AddMirror();
  const std::vector<std::string> list = {a.Url(), b.Url(), a.Url()};
  StartDownload(list);
  const auto ready = sink_->Next(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Message, WM_SETSTATUS);
  EXPECT_EQ(ready->WParam, 1);
  EXPECT_EQ(WorkerUrls(*manager_), list);
  EXPECT_EQ(manager_->Pool()->Count(), 6);
  EXPECT_EQ(a.HeadCount(), 2);
  // Workers are created suspended: nothing is fetched before ResumeAll.
  EXPECT_EQ(a.GetCount() + b.GetCount(), 0);
  for (const auto& worker : manager_->Workers())
    EXPECT_EQ(worker->SuspendCount(), 1);
  manager_->ResumeAll();  // what the window does on WM_SETSTATUS 1
  EXPECT_EQ(Drive(*manager_, *sink_, 60s, {}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
}

TEST_F(MirrorProbe, UnfitEntriesAreSkippedInListOrder) {
  TTestMirror& good = AddMirror();
  TTestMirror& shortByOne = AddMirror({.WrongContentLength = true});
  TTestMirror& missing = AddMirror({.NotFound = true});
  TTestMirror& moved = AddMirror({.RedirectTo = "http://127.0.0.1:9/x"});
  TTestMirror& silent = AddMirror({.Stall = true});
  TTestMirror& refusing = AddMirror({.Refuse = TRefuseMode::CloseListener});
  StartDownload({shortByOne.Url(), missing.Url(), moved.Url(), silent.Url(), refusing.Url(),
                 good.Url(), good.Url("/other/path.exe")});
  const auto ready = sink_->Next(20s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->WParam, 1);
  EXPECT_EQ(WorkerUrls(*manager_), std::vector<std::string>{good.Url()});
  EXPECT_EQ(manager_->Pool()->Count(), 2);
}

TEST_F(MirrorProbe, NoPassingEntryPostsStatusZeroAndCreatesNoFile) {
  TTestMirror& shortByOne = AddMirror({.WrongContentLength = true});
  TTestMirror& missing = AddMirror({.NotFound = true});
  StartDownload({shortByOne.Url(), missing.Url()});
  const auto outcome = sink_->Next(10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Message, WM_SETSTATUS);
  EXPECT_EQ(outcome->WParam, 0);
  EXPECT_FALSE(sink_->Next(300ms)) << "nothing else is posted";
  EXPECT_FALSE(FileExists(PartialPath()));
  EXPECT_TRUE(manager_->Workers().empty());
  EXPECT_EQ(manager_->GetReceived(), 0);
}

TEST_F(MirrorProbe, ProbeRequestsCarryTheClientHeaders) {
  TTestMirror& good = AddMirror();
  StartDownload({good.Url()});
  ASSERT_TRUE(sink_->Next(10s));
  const auto requests = good.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "HEAD");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[0].Header("Accept"), "text/html, */*");
  EXPECT_FALSE(requests[0].Header("Range"));
}

}  // namespace
}  // namespace fetchwell::test
