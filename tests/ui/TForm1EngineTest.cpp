// The window with the real engine against a local test mirror, from "Download" to the
// finished look, on a small target of a few short blocks.
#include <filesystem>
#include <ostream>

#include "engine/TDownloadManager.h"
#include "engine/uMutiThdsDownload.h"
#include "tests/support/THeldPort.h"
#include "tests/support/TTestMirror.h"
#include "tests/ui/TUiFixture.h"

namespace fetchwell::test {
namespace {

std::string SomeBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class TForm1EngineTest : public TForm1Test {
 protected:
  void UseRealEngine(std::vector<std::string> mirrors, const TTarget& target) {
    seams_.InstallerTarget = target;  // the downloaded file is the installer that verifies
    seams_.DownloadFactory = [this, mirrors, target](std::shared_ptr<TMessageSink> sink,
                                                     const std::string& partialPath) {
      auto manager = NewDownloadManager(std::move(sink), partialPath, mirrors, target);
      managers_.push_back(manager);
      return manager;
    };
  }

  void TearDown() override {
    for (const auto& manager : managers_) {
      if (auto real = std::dynamic_pointer_cast<TDownloadManager>(manager)) real->StopAndJoin();
    }
    TForm1Test::TearDown();
  }

  std::vector<std::shared_ptr<TDownloadControl>> managers_;
};

TEST_F(TForm1EngineTest, DownloadRunsFromTheButtonToTheFinishedLook) {
  const std::string bytes = SomeBytes(5 * 65536 + 1234);
  const TTarget target = TTarget::FromBytes("ef_setup_3.0.0.exe", bytes, 65536);
  TMirrorOptions options;
  options.Path = "/ef/ef_setup_3.0.0.exe";
  options.Content = std::make_shared<const std::string>(bytes);
  TTestMirror mirror(options);
  mirror.Start();
  UseRealEngine({mirror.Url(), mirror.Url()}, target);

  StartUp();
  TypeFolderAndDownload(folder_);
  EXPECT_EQ(State().DownloadState, dsConnecting);
  ASSERT_TRUE(WaitForEvents([this] { return State().DownloadState == dsFinished; }))
      << "state " << int(State().DownloadState) << ", panel "
      << Form().lbinfo->text().toStdString();

  EXPECT_EQ(ReadAll(InstallerPath()), bytes);
  EXPECT_FALSE(std::filesystem::exists(PartialPath()));
  EXPECT_EQ(Form().btnStart->text(), "Install");
  EXPECT_EQ(Form().lbPercent->text(), "100% ");
  EXPECT_EQ(Form().windowTitle(), "100% EF_3.0.0 Downloader");
  EXPECT_TRUE(Form().lblReDownload->isEnabled());
  EXPECT_EQ(Record(), "[PATH]\npath=" + folder_ + "\nstart=" + kNowStamp + "\ntimes=1\n");
  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_GT(mirror.GetCount(), 0);
  mirror.Stop();
}

TEST_F(TForm1EngineTest, NoMirrorAnsweringShowsConnectionFailed) {
  const TTarget target = TTarget::FromBytes("ef_setup_3.0.0.exe", SomeBytes(70000), 65536);
  const THeldPort deadPort;  // bound, never listening: every connection is refused
  UseRealEngine({deadPort.Url("/ef/ef_setup_3.0.0.exe")}, target);

  StartUp();
  TypeFolderAndDownload(folder_);
  ASSERT_TRUE(WaitForEvents([this] { return State().DownloadState == dsIdle; }));
  EXPECT_EQ(Form().lbinfo->text(), "Connection failed!");
  EXPECT_FALSE(Form().lbinfo->isHidden());
  EXPECT_TRUE(Form().btnStart->isEnabled());
}

// The finished file cannot take its final name (a folder with something in it stands
// there): the window says so in a box naming the file and goes back to idle; the data stays.
TEST_F(TForm1EngineTest, FinishThatCannotNameTheFileIsShownInABox) {
  const std::string bytes = SomeBytes(3 * 65536 + 5);
  const TTarget target = TTarget::FromBytes("ef_setup_3.0.0.exe", bytes, 65536);
  TMirrorOptions options;
  options.Path = "/ef/ef_setup_3.0.0.exe";
  options.Content = std::make_shared<const std::string>(bytes);
  TTestMirror mirror(options);
  mirror.Start();
  UseRealEngine({mirror.Url()}, target);
  WriteAll(InstallerPath() + "/keep.txt", "not the installer");

  StartUp();
  TypeFolderAndDownload(folder_);
  ASSERT_TRUE(WaitForEvents([this] { return !dialogs_->Asked.empty(); }))
      << "state " << int(State().DownloadState) << ", panel "
      << Form().lbinfo->text().toStdString();
  EXPECT_EQ(dialogs_->Asked[0].Kind, "info");
  EXPECT_EQ(dialogs_->Asked[0].Title, "EF_3.0.0 Downloader");
  EXPECT_NE(dialogs_->Asked[0].Text.indexOf(QString::fromStdString(InstallerPath())), -1)
      << dialogs_->Asked[0].Text.toStdString();
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_EQ(ReadAll(InstallerPath() + "/keep.txt"), "not the installer");
  EXPECT_TRUE(startedPaths_.empty());
  EXPECT_TRUE(reportUrls_.empty());
  mirror.Stop();
}

// The manager of an attempt the window left behind has ended with every thread of its own,
// so nothing of it holds the partial file.
bool EndedForGood(const std::shared_ptr<TDownloadControl>& control) {
  const auto manager = std::dynamic_pointer_cast<TDownloadManager>(control);
  if (!manager || !manager->Finished()) return false;
  if (const auto saver = manager->SaveThread(); saver && !saver->Finished()) return false;
  for (const auto& worker : manager->Workers()) {
    if (!worker->Finished()) return false;
  }
  return true;
}

struct TRetryCase {
  const char* Name;
  // How the mirror fails the first attempt; it is sound again before "Download" is pressed.
  TMirrorFaults FirstAttempt;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const TRetryCase& value, std::ostream* out) {
  *out << value.Name;
}

class TForm1RetryTest : public TForm1EngineTest,
                        public ::testing::WithParamInterface<TRetryCase> {};

// "Download" pressed as soon as "Connection failed!" shows: the new attempt must not find
// the partial file still held by the old one, and the old one must end for good.
TEST_P(TForm1RetryTest, DownloadPressedRightAfterConnectionFailedFinishes) {
  const std::string bytes = SomeBytes(20 * 65536 - 999);
  const TTarget target = TTarget::FromBytes("ef_setup_3.0.0.exe", bytes, 65536);
  TMirrorOptions options;
  options.Path = "/ef/ef_setup_3.0.0.exe";
  options.Content = std::make_shared<const std::string>(bytes);
  options.Faults = GetParam().FirstAttempt;
  TTestMirror mirror(options);
  mirror.Start();
  UseRealEngine({mirror.Url()}, target);

  StartUp();
  TypeFolderAndDownload(folder_);
  ASSERT_TRUE(WaitForEvents([this] { return Form().lbinfo->text() == "Connection failed!"; }))
      << Form().lbinfo->text().toStdString();
  ASSERT_EQ(State().DownloadState, dsIdle);
  mirror.SetFaults({});
  Form().btnStart->click();
  ASSERT_EQ(managers_.size(), 2u);

  ASSERT_TRUE(WaitForEvents([this] { return State().DownloadState == dsFinished; }))
      << "state " << int(State().DownloadState) << ", panel "
      << Form().lbinfo->text().toStdString();
  EXPECT_TRUE(dialogs_->Asked.empty()) << dialogs_->Asked.front().Text.toStdString();
  EXPECT_EQ(ReadAll(InstallerPath()), bytes);
  EXPECT_TRUE(WaitForEvents([this] { return EndedForGood(managers_[0]); }))
      << "the first attempt's manager or one of its threads is still running";
  mirror.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    FirstAttempt, TForm1RetryTest,
    ::testing::Values(
        // Every answer of the probe is 404.
        TRetryCase{"ProbeFails", {.NotFound = true}},
        // Three blocks arrive sound, then every block is corrupt until the one mirror is
        // dropped in the middle of the download.
        TRetryCase{"MirrorDroppedMidDownload", {.CorruptAfterMirrorBytes = 3 * 65536}}),
    [](const ::testing::TestParamInfo<TRetryCase>& info) { return info.param.Name; });

// A second start while the first attempt still connects (the button is locked then, but the
// folder chooser's download action still reaches it) replaces that attempt: the replaced
// probe is abandoned and never opens the partial file behind the new one's back.
TEST_F(TForm1EngineTest, SecondStartWhileConnectingReplacesTheAttempt) {
  const std::string bytes = SomeBytes(6 * 65536 + 17);
  const TTarget target = TTarget::FromBytes("ef_setup_3.0.0.exe", bytes, 65536);
  TMirrorOptions options;
  options.Path = "/ef/ef_setup_3.0.0.exe";
  options.Content = std::make_shared<const std::string>(bytes);
  options.Faults.Stall = true;  // the probe waits for an answer
  TTestMirror mirror(options);
  mirror.Start();
  UseRealEngine({mirror.Url()}, target);

  StartUp();
  TypeFolderAndDownload(folder_);
  ASSERT_TRUE(WaitFor([&] { return mirror.HeadCount() == 1; }));
  ASSERT_EQ(State().DownloadState, dsConnecting);
  Form().btnStartClick();
  ASSERT_EQ(managers_.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return mirror.HeadCount() == 2; }));
  mirror.SetFaults({});

  ASSERT_TRUE(WaitForEvents([this] { return State().DownloadState == dsFinished; }))
      << "state " << int(State().DownloadState) << ", panel "
      << Form().lbinfo->text().toStdString();
  EXPECT_TRUE(dialogs_->Asked.empty()) << dialogs_->Asked.front().Text.toStdString();
  EXPECT_EQ(ReadAll(InstallerPath()), bytes);
  EXPECT_TRUE(WaitForEvents([this] { return EndedForGood(managers_[0]); }))
      << "the replaced manager or one of its threads is still running";
  mirror.Stop();
}

}  // namespace
}  // namespace fetchwell::test
