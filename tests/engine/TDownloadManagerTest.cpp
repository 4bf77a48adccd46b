#include <gtest/gtest.h>

#include <chrono>

#include "tests/engine/EngineFixture.h"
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
  EXPECT_EQ(result.Last.Detail, FinalPath());
  ExpectCompleteFile();
  EXPECT_EQ(sink_->Count(WM_SETSTATUS), 1);
  // Posted by the first request for a block that found none left, which may come after the end.
  EXPECT_TRUE(WaitFor([&] { return sink_->Count(WM_ADJUSTURL) == 1; }, 5s));
  EXPECT_EQ(sink_->Count(WM_DOWNLOADFINISH), 1);
  EXPECT_EQ(sink_->Count(WM_DOWNLOADERROR), 0);
  EXPECT_EQ(manager_->GetReceived(), target_.FileSize - 1);  // the counter's ceiling
}

}  // namespace
}  // namespace fetchwell::test
