// The main window's start-up search, folder chooser, completion report and installer launch,
// with scripted boxes, a fake drive list and free space, a recorded launch and a local
// report recorder.
#include <QComboBox>
#include <QMetaObject>
#include <QTimer>
#include <filesystem>
#include <optional>

#include "shell/TCompletionReport.h"
#include "shell/TInstallerLaunch.h"
#include "tests/support/ReportDefaults.h"
#include "tests/support/TTestMirror.h"
#include "tests/ui/TUiFixture.h"
#include "ui/uFolder.h"

namespace fetchwell::test {
namespace {

class TWiringTest : public TForm1Test {
 protected:
  void SetUp() override {
    TForm1Test::SetUp();
    downloads_ = Path("home/Downloads");
    std::filesystem::create_directories(downloads_);
    seams_.DriveList = [this] { return drives_; };
  }

  void TearDown() override {
    chooser_.reset();
    TForm1Test::TearDown();
  }

  // The program's folder chooser, wired to the window as the program entry does.
  TForm2& Chooser() {
    if (!chooser_) {
      chooser_ = std::make_unique<TForm2>(Form().FolderHost());
      Form().Form2 = chooser_.get();
    }
    return *chooser_;
  }

  // Once the chooser is up, runs inside its modal loop: records that it was shown, then
  // does whatever the test wants there (Cancel when nothing else is asked for).
  void WhenChooserShown(std::function<void(TForm2&)> action = nullptr) {
    TForm2* chooser = &Chooser();
    auto* poll = new QTimer(chooser);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, chooser, [this, poll, chooser, action] {
      if (!chooser->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      ++chooserShown_;
      if (action) action(*chooser);
      if (chooser->isVisible()) chooser->reject();
    });
    poll->start();
  }

  void WriteRecord(const std::string& folder) {
    WriteAll(seams_.RecordPath,
             "[PATH]\npath=" + folder + "\nseconds=50\ntimes=3\nstart=20230101000000\n");
  }

  bool IsOwnerExecutable(const std::string& path) const { return (ModeOf(path) & 0100) != 0; }

  std::string downloads_;
  std::vector<std::string> drives_{"/"};
  std::unique_ptr<TForm2> chooser_;
  int chooserShown_ = 0;
};

// ---- Start-up search ------------------------------------------------------------------------

TEST_F(TWiringTest, FirstStartAsksSaveToWithTheDownloadFolderAndYesStartsThere) {
  drives_ = {"/", downloads_, Dir()};
  dialogs_->Answers = {true};
  StartUp();

  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Kind, "yesno");
  EXPECT_EQ(dialogs_->Asked[0].Title, "Save to");
  EXPECT_EQ(
      dialogs_->Asked[0].Text,
      QString::fromStdString("Save the target file to default directory:\r\n" + downloads_ + "/"));
  EXPECT_TRUE(dialogs_->Asked[0].YesIsDefault);
  // The search stops at the first place with room (item 0 is never examined); then the
  // Download action checks the room for its partial file.
  EXPECT_EQ(diskFreeAsked_,
            (std::vector<std::string>{downloads_ + "/", downloads_ + "//ef_setup_3.0.0.exe.sl"}));
  // A root ends in "/"; the doubled separator before the file name is harmless.
  EXPECT_EQ(factory_.PartialPaths,
            std::vector<std::string>{downloads_ + "//ef_setup_3.0.0.exe.sl"});
  EXPECT_EQ(State().DownloadState, dsConnecting);

  ASSERT_EQ(Form().DriveComboBox1->count(), 3);
  EXPECT_EQ(Form().DriveComboBox1->itemText(1).toStdString(), downloads_);
  EXPECT_TRUE(Form().DriveComboBox1->isHidden());
}

TEST_F(TWiringTest, AnswerNoUnlocksTheControlsAndOpensTheChooser) {
  drives_ = {"/", downloads_};
  dialogs_->Answers = {false};
  WhenChooserShown();
  StartUp();

  EXPECT_EQ(chooserShown_, 1);
  EXPECT_TRUE(factory_.PartialPaths.empty());
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_EQ(Form().LabeledEdit1->text().toStdString(), downloads_ + "/");
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_TRUE(Form().btnLoad->isEnabled());
  EXPECT_TRUE(Form().LabeledEdit1->isEnabled());
}

struct TNoCandidateCase {
  const char* Name;
  std::vector<std::string> ExtraDrives;  // after "/"
  int64_t Free;
};

// Printed by name, so the listed test names read cleanly.
void PrintTo(const TNoCandidateCase& c, std::ostream* out) {
  *out << c.Name;
}

class TNoCandidateTest : public TWiringTest,
                         public ::testing::WithParamInterface<TNoCandidateCase> {};

TEST_P(TNoCandidateTest, OpensTheChooserWithoutAQuestion) {
  for (const std::string& drive : GetParam().ExtraDrives)
    drives_.push_back(Dir() + drive);
  diskFree_ = GetParam().Free;
  WhenChooserShown();
  StartUp();
  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_EQ(chooserShown_, 1);
  EXPECT_TRUE(Form().LabeledEdit1->text().isEmpty());
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_TRUE(factory_.PartialPaths.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TNoCandidateTest,
    ::testing::Values(TNoCandidateCase{"OnlyTheFirstDrive", {}, int64_t{1} << 40},
                      TNoCandidateCase{"ExactlyTheFileSizeFree", {"/a", "/b"}, TargetFileSize}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TWiringTest, ChooserOkHandsItsFolderToTheDownload) {
  std::filesystem::create_directories(folder_);
  WhenChooserShown([this](TForm2& chooser) {
    chooser.SelectPath(QString::fromStdString(folder_));
    chooser.SpeedButton1Click();
  });
  StartUp();
  ASSERT_EQ(chooserShown_, 1);
  EXPECT_EQ(Form().LabeledEdit1->text().toStdString(), folder_);
  EXPECT_EQ(factory_.PartialPaths, std::vector<std::string>{PartialPath()});
  EXPECT_EQ(State().DownloadState, dsConnecting);
  EXPECT_FALSE(Chooser().isVisible());
}

TEST_F(TWiringTest, BrowseShowsTheChooserWithTheWindowsSizeText) {
  WhenChooserShown();
  Form().btnLoad->setEnabled(true);
  Form().btnLoad->click();
  EXPECT_EQ(chooserShown_, 1);
  EXPECT_EQ(Chooser().Label2->text(),
            "Select the folder to save ef_setup_3.0.0.exe(704.82 MB) to:");
}

TEST_F(TWiringTest, RecordWithAPartialFileResumesWithoutAsking) {
  drives_ = {"/", downloads_};
  WriteRecord(folder_);
  WriteAll(PartialPath(), "partial");
  StartUp();

  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_TRUE(diskFreeAsked_.empty());  // no drive search, and a partial file needs no room
  EXPECT_EQ(factory_.PartialPaths, std::vector<std::string>{PartialPath()});
  EXPECT_EQ(State().DownloadState, dsConnecting);
  EXPECT_EQ(State().ElapsedSeconds, 50);
  EXPECT_EQ(State().RunCount, 3);
  EXPECT_EQ(State().StartStamp, "20230101000000");
  EXPECT_TRUE(startedPaths_.empty());
}

TEST_F(TWiringTest, RecordWithAFinishedInstallerShowsTheFinishedLookAndStartsIt) {
  drives_ = {"/", downloads_};
  WriteRecord(folder_);
  WriteAll(InstallerPath(), kInstallerBytes);
  StartUp();

  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_TRUE(factory_.PartialPaths.empty());
  ExpectFinishedLook();
  EXPECT_EQ(startedPaths_, std::vector<std::string>{InstallerPath()});
  EXPECT_TRUE(IsOwnerExecutable(InstallerPath()));  // only once it was verified
  EXPECT_TRUE(Form().lbinfo->isHidden());
}

TEST_F(TWiringTest, OpenInstallerWindowIsBroughtForwardInsteadOfASecondStart) {
  installerWindowOpen_ = true;
  WriteRecord(folder_);
  WriteAll(InstallerPath(), kInstallerBytes);
  StartUp();
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_TRUE(startedPaths_.empty());
  EXPECT_TRUE(Form().lblReDownload->isEnabled());
}

TEST_F(TWiringTest, DownloadWithTheInstallerInTheFolderShowsTheFinishedLookAndStartsIt) {
  StartUp();  // no candidate: the chooser would open, but none is wired here
  WriteRecord(Path("elsewhere"));
  WriteAll(InstallerPath(), kInstallerBytes);
  const TMainState before = State();
  TypeFolderAndDownload(folder_);

  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_TRUE(factory_.PartialPaths.empty());
  EXPECT_EQ(startedPaths_, std::vector<std::string>{InstallerPath()});
  // Mode 2 reads no record.
  EXPECT_EQ(State().RunCount, before.RunCount);
  EXPECT_EQ(State().StartStamp, before.StartStamp);
  EXPECT_EQ(Form().LabeledEdit1->text().toStdString(), folder_);
}

TEST_F(TWiringTest, InstallClickedAgainWhileTheFileIsCheckedDoesNothing) {
  StartUp();
  WriteAll(InstallerPath(), kInstallerBytes);
  std::optional<QString> panelDuringCheck;
  // Posted before the launch: handled inside the check's event loop, ahead of its end.
  QMetaObject::invokeMethod(
      &Form(),
      [this, &panelDuringCheck] {
        panelDuringCheck = Form().lbinfo->isHidden() ? QString() : Form().lbinfo->text();
        Form().btnStart->click();  // Install, a second time
      },
      Qt::QueuedConnection);
  TypeFolderAndDownload(folder_);

  ASSERT_TRUE(panelDuringCheck.has_value()) << "the check let no events run";
  EXPECT_EQ(panelDuringCheck->toStdString(), std::string(InstallerCheckingText));
  EXPECT_EQ(startedPaths_.size(), 1u);
  EXPECT_TRUE(Form().lbinfo->isHidden());
  // Afterwards Install works again.
  Form().btnStart->click();
  EXPECT_EQ(startedPaths_.size(), 2u);
}

// ---- A damaged installer ------------------------------------------------------------------

struct TDamageCase {
  const char* Name;
  const char* Bytes;
};

void PrintTo(const TDamageCase& c, std::ostream* out) {
  *out << c.Name;
}

class TDamagedInstallerTest : public TWiringTest,
                              public ::testing::WithParamInterface<TDamageCase> {};

TEST_P(TDamagedInstallerTest, IsNotStartedAndTheUserIsToldWithTheRestartLink) {
  StartDownload();
  WriteAll(InstallerPath(), GetParam().Bytes);
  Finish();

  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_TRUE(startedPaths_.empty());
  EXPECT_FALSE(IsOwnerExecutable(InstallerPath()));
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Kind, "info");
  EXPECT_EQ(dialogs_->Asked[0].Text.toStdString(), std::string(InstallerDamagedText));
  EXPECT_TRUE(Form().lblReDownload->isEnabled());
  EXPECT_TRUE(Form().lbinfo->isHidden());
  // The report went out all the same.
  EXPECT_EQ(reportUrls_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TDamagedInstallerTest,
                         ::testing::Values(TDamageCase{"SameSizeOtherBytes", "#!/bin/sX\n"},
                                           TDamageCase{"WrongSize", "#!/bin/sh\nrm\n"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The completion report ----------------------------------------------------------------

class TReportTest : public TWiringTest {
 protected:
  void SetUp() override {
    TWiringTest::SetUp();
    TMirrorOptions options;
    options.Recorder = true;
    recorder_ = std::make_unique<TTestMirror>(options);
    recorder_->Start();
    seams_.ReportHost = "127.0.0.1:" + std::to_string(recorder_->Port());
    seams_.SendReport = [](const std::string& url, std::chrono::milliseconds timeout) {
      return SendCompletionReport(url, timeout);
    };
    seams_.ReportTimeout = std::chrono::milliseconds(20000);
  }

  void TearDown() override {
    recorder_->Stop();
    TWiringTest::TearDown();
  }

  // A download that took 1000 seconds over two runs, its installer written.
  void DownloadForTwoRuns() {
    StartDownload();
    State().ElapsedSeconds = 1000;
    State().RunCount = 2;
    State().StartStamp = "20240102093015";
    WriteAll(InstallerPath(), kInstallerBytes);
  }
  void FinishAfterTwoRuns() {
    DownloadForTwoRuns();
    Finish();
  }

  std::unique_ptr<TTestMirror> recorder_;
};

TEST_F(TReportTest, FinishSendsOneReportWithTheExactQueryAndHeadersThenStartsTheInstaller) {
  FinishAfterTwoRuns();

  const std::vector<THttpRequestHead> requests = recorder_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/downloader.php?name=" + ExpectedReportName() +
                                    "&start=20240102093015&timezone=0&times=2&speed=" +
                                    std::to_string(AverageSpeedKB(1000)) +
                                    "&version=" + ExpectedReportVersion());
  EXPECT_EQ(requests[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[0].Header("Accept"), "text/html, */*");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/html");
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_EQ(startedPaths_, std::vector<std::string>{InstallerPath()});
  EXPECT_TRUE(dialogs_->Asked.empty());
}

TEST_F(TReportTest, StalledReportEndpointTimesOutWhileTheWindowKeepsRunning) {
  recorder_->UpdateFaults([](TMirrorFaults& faults) { faults.Stall = true; });
  seams_.ReportTimeout = std::chrono::milliseconds(400);
  DownloadForTwoRuns();
  bool timerRanDuringTheReport = false;
  QTimer::singleShot(50, [&] { timerRanDuringTheReport = startedPaths_.empty(); });
  Finish();

  EXPECT_TRUE(timerRanDuringTheReport);
  EXPECT_EQ(recorder_->RequestCount(), 1);
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_EQ(startedPaths_, std::vector<std::string>{InstallerPath()});
  EXPECT_TRUE(dialogs_->Asked.empty());
}

TEST_F(TReportTest, ReportEndpointDownStillStartsTheInstaller) {
  recorder_->SetFaults({.Refuse = TRefuseMode::CloseListener});  // the port refuses, held
  FinishAfterTwoRuns();
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_EQ(startedPaths_, std::vector<std::string>{InstallerPath()});
  EXPECT_TRUE(dialogs_->Asked.empty());
}

// ---- Folder names that are not valid UTF-8 --------------------------------------------------

// How the folder comes into the window.
enum class TFolderSource { Record, DriveList };

struct TFolderBytesCase {
  const char* Name;
  TFolderSource Source;
};

void PrintTo(const TFolderBytesCase& c, std::ostream* out) {
  *out << c.Name;
}

class TFolderBytesTest : public TWiringTest,
                         public ::testing::WithParamInterface<TFolderBytesCase> {};

// A Latin-1 name, as an old disk or archive leaves it: the edit can only show it converted,
// but the engine and the record get its bytes, whichever way the folder came in. (The
// chooser's tree never lists such a name: Qt skips names that are not valid UTF-8.)
TEST_P(TFolderBytesTest, TheFoldersBytesReachTheEngineAndTheRecord) {
  const std::string folder = Path("caf\xE9 \xFF");
  std::filesystem::create_directories(folder);
  std::string recorded = folder;  // the folder as the record gets it
  switch (GetParam().Source) {
    case TFolderSource::Record:
      WriteRecord(folder);
      WriteAll(folder + "/ef_setup_3.0.0.exe.sl", "partial");  // resumes at once
      break;
    case TFolderSource::DriveList:
      drives_ = {"/", folder};
      dialogs_->Answers = {true};
      recorded = folder + "/";
      break;
  }
  StartUp();

  EXPECT_EQ(factory_.PartialPaths, std::vector<std::string>{recorded + "/ef_setup_3.0.0.exe.sl"});
  ASSERT_EQ(State().DownloadState, dsConnecting);
  EXPECT_NE(Form().LabeledEdit1->text().toStdString(), recorded) << "shown converted";
  Post(WM_SETSTATUS, 1);
  EXPECT_NE(Record().find("\npath=" + recorded + "\n"), std::string::npos) << Record();
}

INSTANTIATE_TEST_SUITE_P(Sources, TFolderBytesTest,
                         ::testing::Values(TFolderBytesCase{"FromTheRecord", TFolderSource::Record},
                                           TFolderBytesCase{"FromTheDriveList",
                                                            TFolderSource::DriveList}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Once the user changes the text, the typed text counts, in UTF-8.
TEST_F(TWiringTest, TypedFolderTextReplacesTheKeptBytesAndIsTakenAsUtf8) {
  const std::string folder = Path("caf\xE9");
  std::filesystem::create_directories(folder);
  drives_ = {"/", folder};
  dialogs_->Answers = {false};
  WhenChooserShown();
  StartUp();
  ASSERT_EQ(State().DownloadState, dsIdle);

  const std::string typed = Path("caf\xC3\xA9");  // the same name as text, in UTF-8
  TypeFolderAndDownload(typed);
  EXPECT_EQ(factory_.PartialPaths, std::vector<std::string>{typed + "/ef_setup_3.0.0.exe.sl"});
  EXPECT_TRUE(std::filesystem::is_directory(typed));
}

}  // namespace
}  // namespace fetchwell::test
