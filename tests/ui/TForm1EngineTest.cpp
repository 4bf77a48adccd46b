// The window with the real engine against a local test mirror, from "Download" to the
// finished look, on a small target of a few short blocks.
#include <filesystem>

#include "engine/TDownloadManager.h"
#include "engine/uMutiThdsDownload.h"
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
  TTestMirror mirror(TMirrorOptions{});
  mirror.Start();
  const std::string deadUrl = mirror.Url();
  mirror.Stop();  // nothing listens there any more
  UseRealEngine({deadUrl}, target);

  StartUp();
  TypeFolderAndDownload(folder_);
  ASSERT_TRUE(WaitForEvents([this] { return State().DownloadState == dsIdle; }));
  EXPECT_EQ(Form().lbinfo->text(), "Connection failed!");
  EXPECT_FALSE(Form().lbinfo->isHidden());
  EXPECT_TRUE(Form().btnStart->isEnabled());
}

}  // namespace
}  // namespace fetchwell::test
