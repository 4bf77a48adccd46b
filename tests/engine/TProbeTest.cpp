// The mirror probe: which list entries become workers.
#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using MirrorProbe = EngineFixture;

// Collects each worker's Url in the order Workers() returns them, so tests can compare that order
// with the list's order.
std::vector<std::string> WorkerUrls(const TDownloadManager& manager) {
  std::vector<std::string> urls;
  for (const auto& worker : manager.Workers())
    urls.push_back(worker->Url());
  return urls;
}

// The list has three entries and one of them repeats. Each passing entry, the duplicate too,
// becomes its own worker, and the pool holds two slots per worker, so 3 workers times 2 gives 6.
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
  // Mirror a is listed twice and gets one HEAD request for each listing.
  EXPECT_EQ(a.HeadCount(), 2);
  // Workers are created suspended: nothing is fetched before ResumeAll.
  EXPECT_EQ(a.GetCount() + b.GetCount(), 0);
  for (const auto& worker : manager_->Workers())
    EXPECT_EQ(worker->SuspendCount(), 1);
  manager_->ResumeAll();  // what the window does on WM_SETSTATUS 1
  // Drive runs the download to its end, after which the whole file must be on disk.
  EXPECT_EQ(Drive(*manager_, *sink_, 60s, {}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
}

// Wrong size, 404, redirect, stall and refusal all fail, and good's second path fails as well.
// Only good's first URL passes, leaving one worker with two slots.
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

// With no passing entry, WM_SETSTATUS 0 is the only message. No partial file and no workers are
// created, and nothing is received.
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

// Silent and refusing entries listed before the good ones: every entry is asked while the
// first silent one still holds its answer back, which one mirror after another never does.
TEST_F(MirrorProbe, AsksEveryEntryAtOnceSoSilentOnesFirstDoNotDelayTheRest) {
  std::vector<std::string> list;
  std::vector<TTestMirror*> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(&AddMirror({.Stall = true}));
    list.push_back(silent.back()->Url());
  }
  for (int i = 0; i < 5; ++i)
    list.push_back(AddMirror({.Refuse = TRefuseMode::CloseListener}).Url());
  std::vector<TTestMirror*> good;
  for (int i = 0; i < 3; ++i) {
    good.push_back(&AddMirror());
    list.push_back(good.back()->Url());
  }
  TEngineOptions options = QuickOptions();
  options.ProbeSilenceTimeout = std::chrono::minutes(5);  // only a release ends the silence
  StartDownload(list, options);
  // The five silent and three good entries must all have had their HEAD request, 5 + 3 = 8, while
  // the silent ones still hold back. The refusing entries are left out of the count.
  EXPECT_TRUE(WaitFor(
      [&] {
        int64_t asked = 0;
        for (TTestMirror* mirror : silent)
          asked += mirror->HeadCount();
        for (TTestMirror* mirror : good)
          asked += mirror->HeadCount();
        return asked == 8;
      },
      60s))
      << "the good entries were not asked while the silent ones stalled";
  EXPECT_FALSE(sink_->Next(50ms)) << "the probe ends only once every entry answered";
  // Released, the silent ones answer as good mirrors do: five of them become usable.
  for (TTestMirror* mirror : silent)
    mirror->UpdateFaults([](TMirrorFaults& faults) { faults.Stall = false; });
  const auto ready = sink_->Next(60s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->WParam, 1);
  // The expected workers are the first five entries (the released silent ones) followed by the
  // last three (the good ones). The five refusing entries between them are dropped.
  std::vector<std::string> expected(list.begin(), list.begin() + 5);
  expected.insert(expected.end(), list.end() - 3, list.end());
  EXPECT_EQ(WorkerUrls(*manager_), expected) << "usable entries keep the list's order";
}

// Each case pairs a fault and path with the usable flag and reason the probe must report. For a
// wrong length, the reason gives the served size, one less than the content, then the expected
// size.
TEST_F(MirrorProbe, TellsWhyEachEntryIsUnusable) {
  struct TCase {
    TMirrorFaults Faults;
    std::string Path;
    bool Usable;
    std::string Reason;
  };
  const std::string size = std::to_string(content_->size());
  const std::string shortSize = std::to_string(content_->size() - 1);
  const std::vector<TCase> cases = {
      {{}, "/ef/x.exe", true, ""},
      {{.Refuse = TRefuseMode::CloseListener}, "/ef/x.exe", false, "refused"},
      {{.Stall = true}, "/ef/x.exe", false, "timed out"},
      {{.NotFound = true}, "/ef/x.exe", false, "HTTP 404"},
      {{}, "/other/path.exe", false, "HTTP 404"},
      {{.RedirectTo = "http://127.0.0.1:9/x"}, "/ef/x.exe", false, "HTTP 302"},
      {{.WrongContentLength = true},
       "/ef/x.exe",
       false,
       "size " + shortSize + ", expected " + size},
  };
  std::vector<std::string> list;
  for (const TCase& c : cases)
    list.push_back(AddMirror(c.Faults).Url(c.Path));
  StartDownload(list);
  ASSERT_TRUE(sink_->Next(60s));
  // There is one outcome per list entry, in list order. Usable entries are included too, with an
  // empty reason.
  const std::vector<TMirrorOutcome> outcomes = manager_->MirrorOutcomes();
  ASSERT_EQ(outcomes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + list[i]);
    EXPECT_EQ(outcomes[i].Url, list[i]);
    EXPECT_EQ(outcomes[i].Usable, cases[i].Usable);
    EXPECT_EQ(outcomes[i].Reason, cases[i].Reason);
  }
}

// The probe sends exactly one request per entry: a HEAD with fixed User-Agent and Accept headers
// and no Range header.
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
