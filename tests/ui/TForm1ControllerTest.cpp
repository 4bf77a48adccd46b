// The download state machine driven by clicks, timer ticks and the engine's messages.
#include <filesystem>

#include "tests/support/DemoTarget.h"
#include "tests/ui/TUiFixture.h"

namespace fetchwell::test {
namespace {

using TStartTest = TForm1Test;
using TConnectingTest = TForm1Test;
using TDownloadingTest = TForm1Test;
using TFinishTest = TForm1Test;
using TRestartTest = TForm1Test;
using TCloseTest = TForm1Test;

// The locked look: load button, start button and folder edit are disabled, and the edit's base
// color is set to the button color so it looks grayed out.
void ExpectLocked(TForm1& form) {
  EXPECT_FALSE(form.btnLoad->isEnabled());
  EXPECT_FALSE(form.btnStart->isEnabled());
  EXPECT_FALSE(form.LabeledEdit1->isEnabled());
  EXPECT_EQ(form.LabeledEdit1->palette().color(QPalette::Base),
            form.LabeledEdit1->palette().color(QPalette::Button));
}

// The reverse of ExpectLocked, with the edit's base color back to the default palette's.
void ExpectUnlocked(TForm1& form) {
  EXPECT_TRUE(form.btnLoad->isEnabled());
  EXPECT_TRUE(form.btnStart->isEnabled());
  EXPECT_TRUE(form.LabeledEdit1->isEnabled());
  EXPECT_EQ(form.LabeledEdit1->palette().color(QPalette::Base), QPalette().color(QPalette::Base));
}

// ---- The start branch --------------------------------------------------------------------

TEST_F(TStartTest, DownloadCreatesMissingFoldersAndStartsConnecting) {
  StartUp();
  const std::string deep = folder_ + "/My Folder/Sub";
  TypeFolderAndDownload("  " + deep + " \t");  // blanks and control characters trimmed
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_EQ(factory_.PartialPaths.size(), 1u);
  // The partial file takes the installer's name with ".sl" appended and goes into the trimmed
  // folder.
  EXPECT_EQ(factory_.PartialPaths[0], deep + "/ef_setup_3.0.0.exe.sl");
  EXPECT_EQ(State().DownloadState, dsConnecting);
  // The state holds the engine the factory handed out, so later messages can be checked against
  // this manager.
  EXPECT_EQ(State().DownloadManager, factory_.Engines[0]);
  ExpectLocked(Form());
  EXPECT_FALSE(Form().lbinfo->isHidden());
  EXPECT_EQ(Form().lbinfo->text(), "Connecting");
  EXPECT_TRUE(Form().Timer2->isActive());
  // TickPhase starts at 1 before the first Timer2 tick; the animation test below counts from it.
  EXPECT_EQ(State().TickPhase, 1);
  EXPECT_TRUE(dialogs_->Asked.empty());
}

TEST_F(TStartTest, FolderThatCannotBeCreatedIsRefused) {
  StartUp();
  // A plain file stands where a folder is needed, so creating a folder below it fails.
  WriteAll(Path("a-file"), "x");
  TypeFolderAndDownload(Path("a-file/below"));
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Text, "The directory does not exist.");
  EXPECT_TRUE(factory_.PartialPaths.empty());
  EXPECT_EQ(State().DownloadState, dsIdle);
  ExpectUnlocked(Form());
}

TEST_F(TStartTest, InstallerAlreadyThereShowsTheFinishedLookWithoutADownload) {
  StartUp();
  // An installer already in the folder skips the download and goes straight to the finished look.
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  TypeFolderAndDownload(folder_);
  EXPECT_TRUE(factory_.PartialPaths.empty());
  ExpectFinishedLook();
}

// Free is the disk space the fixture reports; Starts says whether a manager should be created.
struct TSpaceCase {
  const char* Name;
  int64_t Free;
  bool PartialExists;
  bool Starts;
};

// Printed by name, so the listed test names read cleanly.
void PrintTo(const TSpaceCase& c, std::ostream* out) {
  *out << c.Name;
}

class TSpaceTest : public TForm1Test, public ::testing::WithParamInterface<TSpaceCase> {};

// Free space equal to TargetFileSize is enough and one byte less is not, so the check is free >=
// size; with a partial file present the disk is never asked, even at zero free.
TEST_P(TSpaceTest, SpaceIsTestedOnlyWithoutAPartialFile) {
  const TSpaceCase& c = GetParam();
  diskFree_ = c.Free;
  if (c.PartialExists) WriteAll(PartialPath(), "partial");
  StartUp();
  TypeFolderAndDownload(folder_);
  EXPECT_EQ(factory_.PartialPaths.size(), c.Starts ? 1u : 0u);
  EXPECT_EQ(State().DownloadState, c.Starts ? dsConnecting : dsIdle);
  if (c.Starts) {
    EXPECT_TRUE(dialogs_->Asked.empty());
  } else {
    ASSERT_EQ(dialogs_->Asked.size(), 1u);
    EXPECT_EQ(dialogs_->Asked[0].Text, "Not enough space in target disc.");
  }
  if (!c.PartialExists) {
    // The query names the partial path, the file the download will write.
    ASSERT_EQ(diskFreeAsked_.size(), 1u);
    EXPECT_EQ(diskFreeAsked_[0], PartialPath());
  } else {
    EXPECT_TRUE(diskFreeAsked_.empty());
  }
}

// Each case's Name labels the generated test through the lambda, and labels failure output through
// PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, TSpaceTest,
                         ::testing::Values(TSpaceCase{"OneByteShort", TargetFileSize - 1, false,
                                                      false},
                                           TSpaceCase{"Exactly", TargetFileSize, false, true},
                                           TSpaceCase{"Plenty", int64_t{1} << 40, false, true},
                                           TSpaceCase{"FullDiskButPartialFile", 0, true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TStartTest, ManagerThatCannotBeCreatedLeavesTheWindowUnlockedAndQuiet) {
  // The factory throws when asked for a manager; the window must stay idle and show no dialog.
  factory_.Throws = true;
  StartUp();
  TypeFolderAndDownload(folder_);
  EXPECT_EQ(State().DownloadState, dsIdle);
  ExpectUnlocked(Form());
  EXPECT_TRUE(Form().lbinfo->isHidden());
  EXPECT_FALSE(Form().Timer2->isActive());
  EXPECT_TRUE(dialogs_->Asked.empty());
}

// ---- Connecting --------------------------------------------------------------------------

TEST_F(TConnectingTest, AnimationRunsThroughSixteenCharacterCaptions) {
  StartUp();
  TypeFolderAndDownload(folder_);
  // Each tick adds a dot, up to five, then starts over with none, padded with spaces to 16
  // characters: the ten letters plus five dots plus at least one space. Eight ticks from TickPhase
  // 1 show one to five dots, then none, one and two.
  const std::vector<QString> expected = {"Connecting.     ", "Connecting..    ", "Connecting...   ",
                                         "Connecting....  ", "Connecting..... ", "Connecting      ",
                                         "Connecting.     ", "Connecting..    "};
  for (const QString& caption : expected) {
    Form().Timer2Timer();
    EXPECT_EQ(Form().lbinfo->text(), caption);
    EXPECT_EQ(Form().lbinfo->text().size(), 16);
  }
}

TEST_F(TConnectingTest, NoUsableMirrorShowsConnectionFailedAndUnlocks) {
  StartUp();
  TypeFolderAndDownload(folder_);
  // Status 0 means no mirror could be used.
  Post(WM_SETSTATUS, 0);
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_FALSE(Form().lbinfo->isHidden());
  EXPECT_EQ(Form().lbinfo->text(), "Connection failed!");
  EXPECT_TRUE(Form().lbPercent->isHidden());  // the panel covers it
  EXPECT_FALSE(Form().Timer2->isActive());
  ExpectUnlocked(Form());
  // A failed connection writes no record.
  EXPECT_FALSE(std::filesystem::exists(seams_.RecordPath));
  // Download again creates a new manager.
  Form().btnStart->click();
  EXPECT_EQ(factory_.PartialPaths.size(), 2u);
  EXPECT_EQ(State().DownloadState, dsConnecting);
}

TEST_F(TConnectingTest, EngineErrorIsShownAndLeavesTheWindowIdle) {
  StartUp();
  TypeFolderAndDownload(folder_);
  // An engine error during connecting is shown in an info dialog with the engine's text as it
  // came.
  Post(WM_DOWNLOADERROR, deOpenPartial, "Cannot open " + PartialPath() + ": Permission denied");
  EXPECT_EQ(State().DownloadState, dsIdle);
  ExpectUnlocked(Form());
  EXPECT_TRUE(Form().lbinfo->isHidden());
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_FALSE(Form().Timer2->isActive());
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Kind, "info");
  EXPECT_EQ(dialogs_->Asked[0].Text.toStdString(),
            "Cannot open " + PartialPath() + ": Permission denied");
}

TEST_F(TConnectingTest, MessagesOfAReplacedManagerAreIgnored) {
  StartUp();
  TypeFolderAndDownload(folder_);
  // The first manager drops to idle so the click can create a second one.
  Post(WM_SETSTATUS, 0);
  Form().btnStart->click();  // a second manager
  ASSERT_EQ(factory_.Sinks.size(), 2u);
  // Posts through the first manager's sink: its ready status and its finish must both be ignored,
  // so the state stays connecting and the old engine is never resumed.
  factory_.Sinks[0]->Post(WM_SETSTATUS, 1);
  factory_.Sinks[0]->Post(WM_DOWNLOADFINISH, 0);
  // Runs the queued messages so their lack of effect can be checked.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(State().DownloadState, dsConnecting);
  EXPECT_EQ(factory_.Engines[0]->Resumes, 0);
  // The same status through the current manager's sink is obeyed.
  Post(WM_SETSTATUS, 1);
  EXPECT_EQ(State().DownloadState, dsDownloading);
  EXPECT_EQ(factory_.Engines[1]->Resumes, 1);
}

// ---- Downloading -------------------------------------------------------------------------

TEST_F(TDownloadingTest, WorkersReadyStartsTheDownloadAfterTheRecordIsWritten) {
  StartUp();
  TypeFolderAndDownload(folder_);
  std::string recordAtResume;
  // Captures the record at the moment of Resume, which shows it was written before the workers
  // were let go.
  Engine().OnResume = [&] { recordAtResume = Record(); };
  Post(WM_SETSTATUS, 1);
  EXPECT_EQ(State().DownloadState, dsDownloading);
  EXPECT_EQ(Form().btnStart->text(), "Pause");
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_FALSE(Form().btnLoad->isEnabled());
  EXPECT_FALSE(Form().LabeledEdit1->isEnabled());
  EXPECT_TRUE(Form().lbinfo->isHidden());
  EXPECT_FALSE(Form().lbPercent->isHidden());
  EXPECT_TRUE(Form().Timer1->isActive());
  EXPECT_FALSE(Form().Timer2->isActive());
  EXPECT_EQ(State().TickPhase, 1);
  EXPECT_EQ(Engine().Resumes, 1);
  // A fresh download writes the path, the start stamp and a run count of one.
  EXPECT_EQ(recordAtResume, "[PATH]\npath=" + folder_ + "\nstart=" + kNowStamp + "\ntimes=1\n");
  EXPECT_EQ(Form().lbSize->text(), "0 K/ 704.82 MB");
  EXPECT_EQ(Form().lbPercent->text(), "0.00%");
  EXPECT_EQ(Form().windowTitle(), "0.00% EF_3.0.0 Downloader");
}

TEST_F(TDownloadingTest, DownloadFromNothingResetsTheCountersOfTheRecord) {
  // Counters left by an earlier download are read at start-up, then reset once a download from
  // nothing becomes ready.
  WriteAll(seams_.RecordPath, "[PATH]\ntimes=3\nseconds=900\nstart=20230101000000\n");
  StartUp();
  EXPECT_EQ(State().RunCount, 3);
  EXPECT_EQ(State().ElapsedSeconds, 900);
  TypeFolderAndDownload(folder_);
  Post(WM_SETSTATUS, 1);
  EXPECT_EQ(State().RunCount, 1);
  EXPECT_EQ(State().ElapsedSeconds, 0);
  EXPECT_EQ(State().StartStamp, kNowStamp);
  // Four progress ticks count four seconds, written as seconds=4 on exit; the record's keys come
  // out in a new order.
  for (int i = 0; i < 4; ++i)
    Form().Timer1Timer();
  dialogs_->Answers = {true};  // exit anyway
  Form().close();
  EXPECT_EQ(Record(), std::string("[PATH]\ntimes=1\nseconds=4\nstart=") + kNowStamp +
                          "\npath=" + folder_ + "\n");
}

TEST_F(TDownloadingTest, ResumedDownloadAddsOneRunAndKeepsItsStatistics) {
  // StartDownload with 5 MiB resumes rather than starts over: the run count goes from 3 to 4,
  // seconds and start stamp are kept, and 5242880 bytes show as 5.00 MB.
  WriteAll(seams_.RecordPath, "[PATH]\npath=x\nstart=20230101000000\ntimes=3\nseconds=900\n");
  StartUp();
  StartDownload(5 * 1048576);
  EXPECT_EQ(State().RunCount, 4);
  EXPECT_EQ(State().ElapsedSeconds, 900);
  EXPECT_EQ(State().StartStamp, "20230101000000");
  EXPECT_EQ(Record(), "[PATH]\npath=" + folder_ + "\nstart=20230101000000\ntimes=4\nseconds=900\n");
  EXPECT_EQ(Form().lbSize->text(), "5.00 MB/ 704.82 MB");
}

TEST_F(TDownloadingTest, EmptyStartStampOfAResumedDownloadGetsTheCurrentTime) {
  // An empty start stamp counts as missing and is filled with the current time on resume, while
  // times still goes from 2 to 3.
  WriteAll(seams_.RecordPath, "[PATH]\nstart=\ntimes=2\n");
  StartUp();
  EXPECT_EQ(State().StartStamp, "");
  StartDownload(1048576);
  EXPECT_EQ(State().StartStamp, kNowStamp);
  EXPECT_EQ(State().RunCount, 3);
}

TEST_F(TDownloadingTest, ProgressTickShowsSizeBarPercentAndTitle) {
  StartDownload();
  // 352410000 / 1048576 = 336.08 MB, and 47.68% of the target, shown on a bar scaled to 10000.
  Engine().Received = 352410000;
  Form().Timer1Timer();
  EXPECT_EQ(Form().lbSize->text(), "336.08 MB/ 704.82 MB");
  EXPECT_EQ(Form().ProgressBar11->value(), 4768);
  EXPECT_EQ(Form().lbPercent->text(), "47.68%");
  EXPECT_EQ(Form().windowTitle(), "47.68% EF_3.0.0 Downloader");
  Engine().Received = 739053358;  // the engine's ceiling before the last block is stored
  Form().Timer1Timer();
  // Just short of the whole size, the bar and text stop at 99.99 rather than rounding up to 100.
  EXPECT_EQ(Form().ProgressBar11->value(), 9999);
  EXPECT_EQ(Form().lbPercent->text(), "99.99%");
}

TEST_F(TDownloadingTest, RateAndRemainingTimeEveryThirdSecond) {
  StartDownload();
  // A rate this small is shown in bytes; with 100 bytes left it gives zero remaining seconds.
  Engine().Rate = 1000;
  Engine().Received = TargetFileSize - 100;
  Form().Timer1Timer();  // phase 2
  EXPECT_EQ(Engine().Samples, 0);
  EXPECT_EQ(Form().lbSpeeds->text(), "0 KB/S");
  Form().Timer1Timer();  // phase 3: sampled
  EXPECT_EQ(Engine().Samples, 1);
  EXPECT_EQ(Form().lbSpeeds->text(), "1000 Bytes/S");
  EXPECT_EQ(Form().lbTime->text(), "00:00:00");  // 100 bytes at 1000 per second
  // 2500000 / 1048576 = 2.38 MB/s; the next three ticks take exactly one sample.
  Engine().Rate = 2500000;
  Engine().Received = 0;
  for (int i = 0; i < 3; ++i)
    Form().Timer1Timer();
  EXPECT_EQ(Engine().Samples, 2);
  EXPECT_EQ(Form().lbSpeeds->text(), "2.38 MB/S");
  // The remaining time depends on the build's target size, so it is checked only for the demo
  // installer.
  if (BuiltForDemoInstaller()) {
    EXPECT_EQ(Form().lbTime->text(), "00:04:55");  // 739053359 div 2500000 = 295
  }
  Engine().Rate = 0;  // nothing arrived: the texts stay
  for (int i = 0; i < 3; ++i)
    Form().Timer1Timer();
  EXPECT_EQ(Engine().Samples, 3);
  EXPECT_EQ(Form().lbSpeeds->text(), "2.38 MB/S");
  EXPECT_EQ(Form().lbTime->text(), "00:04:55");
  // 2 + 3 + 3 ticks, one second each.
  EXPECT_EQ(State().ElapsedSeconds, 8);
}

TEST_F(TDownloadingTest, PauseAndContinueKeepTheRunCount) {
  StartDownload();
  Engine().Rate = 150000;
  Form().Timer1Timer();
  Form().Timer1Timer();
  // 150000 / 1024 = 146.48, shown as 146 KB/S.
  ASSERT_EQ(Form().lbSpeeds->text(), "146 KB/S");
  const QString timeBefore = Form().lbTime->text();

  Form().btnStart->click();  // Pause
  EXPECT_EQ(State().DownloadState, dsPaused);
  EXPECT_EQ(Engine().Pauses, 1);
  EXPECT_EQ(Form().btnStart->text(), "Continue");
  EXPECT_FALSE(Form().Timer1->isActive());
  // Pausing sets the speed to "0 K/S", a different text from the finished look's "0 KB/S", and
  // leaves the remaining time as it was.
  EXPECT_EQ(Form().lbSpeeds->text(), "0 K/S");
  EXPECT_EQ(Form().lbTime->text(), timeBefore);

  Form().btnStart->click();  // Continue
  EXPECT_EQ(State().DownloadState, dsDownloading);
  EXPECT_EQ(Engine().Resumes, 2);
  EXPECT_EQ(Form().btnStart->text(), "Pause");
  EXPECT_TRUE(Form().Timer1->isActive());
  EXPECT_EQ(State().TickPhase, 1);
  // Continue does not count as a new run.
  EXPECT_EQ(State().RunCount, 1);
  // The first rate after Continue comes with the second tick.
  Form().Timer1Timer();
  EXPECT_EQ(Form().lbSpeeds->text(), "0 K/S");
  Form().Timer1Timer();
  EXPECT_EQ(Form().lbSpeeds->text(), "146 KB/S");
}

TEST_F(TDownloadingTest, NoMirrorLeftWhileDownloadingStopsTheProgressTimerToo) {
  StartDownload();
  // Status 0 while downloading also stops the progress timer and puts the button back to Download.
  Post(WM_SETSTATUS, 0);
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_FALSE(Form().Timer2->isActive());
  EXPECT_EQ(Form().lbinfo->text(), "Connection failed!");
  EXPECT_FALSE(Form().lbinfo->isHidden());
  EXPECT_EQ(Form().btnStart->text(), "Download");
  ExpectUnlocked(Form());
}

TEST_F(TDownloadingTest, StoreErrorWhileDownloadingStopsEverything) {
  StartDownload();
  // A store error terminates the engine and shows the engine's message in a dialog.
  Post(WM_DOWNLOADERROR, deStore, "Cannot write " + PartialPath() + ": No space left on device");
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_EQ(Form().btnStart->text(), "Download");
  EXPECT_EQ(Engine().Terminates, 1);
  ExpectUnlocked(Form());
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_NE(dialogs_->Asked[0].Text.indexOf("No space left on device"), -1);
}

TEST_F(TDownloadingTest, EndGameMessageBalancesTheWorkers) {
  StartDownload();
  // WM_ADJUSTURL balances the workers once and leaves the state alone.
  Post(WM_ADJUSTURL, 0);
  EXPECT_EQ(Engine().Balances, 1);
  EXPECT_EQ(State().DownloadState, dsDownloading);
}

// ---- Finish ------------------------------------------------------------------------------

class TFinishFromTest : public TForm1Test, public ::testing::WithParamInterface<bool> {};

// Runs from downloading and from paused; the finish must look the same either way.
TEST_P(TFinishFromTest, FinishedFileShowsTheFinishedTexts) {
  const bool paused = GetParam();
  StartDownload();
  if (paused) Form().btnStart->click();
  WriteAll(InstallerPath(), "#!/bin/sh\n");  // the engine has named the file
  Finish();
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_EQ(Engine().Terminates, 1);
  EXPECT_EQ(Form().btnStart->text(), "Install");
  EXPECT_EQ(Form().lbSize->text(), "704.82 MB/ 704.82 MB");
  EXPECT_EQ(Form().ProgressBar11->value(), 10000);
  // The finished texts are fixed strings: "100% " keeps its trailing space, and the time has one
  // hour digit, unlike the running "00:00:00".
  EXPECT_EQ(Form().lbPercent->text(), "100% ");
  EXPECT_EQ(Form().windowTitle(), "100% EF_3.0.0 Downloader");
  EXPECT_EQ(Form().lbSpeeds->text(), "0 KB/S");
  EXPECT_EQ(Form().lbTime->text(), "0:00:00");
  EXPECT_TRUE(Form().lblReDownload->isEnabled());  // the launch offers the restart
  Form().btnStart->click();                        // Install: the state stays
  EXPECT_EQ(State().DownloadState, dsFinished);
}

INSTANTIATE_TEST_SUITE_P(FromDownloadingAndPaused, TFinishFromTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Paused" : "Downloading");
                         });

// ---- Restart -----------------------------------------------------------------------------

TEST_F(TRestartTest, ConfirmedRestartRemovesTheInstallerAndTheRecord) {
  StartDownload();
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  Finish();
  ASSERT_TRUE(std::filesystem::exists(seams_.RecordPath));
  // Yes to the overwrite question.
  dialogs_->Answers = {true};
  Form().lblReDownloadClick();
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Kind, "yesno");
  EXPECT_EQ(dialogs_->Asked[0].Title, "Restart Download");
  EXPECT_EQ(dialogs_->Asked[0].Text,
            "The installation program already exists, do you want to overwirte it?");
  EXPECT_FALSE(std::filesystem::exists(InstallerPath()));
  EXPECT_FALSE(std::filesystem::exists(seams_.RecordPath));
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_EQ(Form().btnStart->text(), "DownLoad");
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_FALSE(Form().btnLoad->isEnabled());
  EXPECT_EQ(Form().windowTitle(), "EF_3.0.0 Downloader");
  EXPECT_EQ(Form().lbSize->text(), "0 KB/ 704.82 MB");
  EXPECT_EQ(Form().ProgressBar11->value(), 0);
  EXPECT_EQ(Form().lbPercent->text(), "0.0 %");
  EXPECT_EQ(Form().lbinfo->text(), "");
  EXPECT_FALSE(Form().lblReDownload->isEnabled());
  EXPECT_FALSE(State().AutoStartDone);
  // Timer2 is restarted with AutoStartDone cleared, so the start-up search is repeated.
  EXPECT_TRUE(Form().Timer2->isActive());
  // Its next tick runs the start-up search again.
  Form().Timer2Timer();
  EXPECT_TRUE(State().AutoStartDone);
  EXPECT_FALSE(Form().Timer2->isActive());
  EXPECT_TRUE(Form().btnLoad->isEnabled());
  // The next exit writes a new record.
  Form().close();
  // The new record has no path or run count yet, only zero seconds and the current stamp.
  EXPECT_EQ(Record(), std::string("[PATH]\nseconds=0\nstart=") + kNowStamp + "\n");
}

TEST_F(TRestartTest, AnswerNoChangesNothing) {
  StartDownload();
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  Finish();
  // No: the installer is kept, the state stays finished and the restart is still offered.
  dialogs_->Answers = {false};
  Form().lblReDownloadClick();
  EXPECT_TRUE(std::filesystem::exists(InstallerPath()));
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_TRUE(Form().lblReDownload->isEnabled());
}

// WindowOpen makes the fixture report an open installer window; RemovalFails makes the
// file-removal seam fail.
struct TRefusalCase {
  const char* Name;
  bool WindowOpen;
  bool RemovalFails;
};

void PrintTo(const TRefusalCase& c, std::ostream* out) {
  *out << c.Name;
}

class TRestartRefusedTest : public TForm1Test,
                            public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(TRestartRefusedTest, RunningInstallerIsKeptAndBroughtForward) {
  installerWindowOpen_ = GetParam().WindowOpen;
  // Set before StartDownload so the seam is in place when the restart tries to remove the
  // installer.
  if (GetParam().RemovalFails) seams_.RemoveFile = [](const std::string&) { return false; };
  StartDownload();
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  Finish();
  dialogs_->Answers = {true};
  Form().lblReDownloadClick();
  // Two dialogs: the yes/no question, then the info that refuses the restart.
  ASSERT_EQ(dialogs_->Asked.size(), 2u);
  EXPECT_EQ(dialogs_->Asked[1].Kind, "info");
  EXPECT_EQ(dialogs_->Asked[1].Title, "Restart Download");
  EXPECT_EQ(dialogs_->Asked[1].Text, "The installation program is running, please exit first.");
  EXPECT_TRUE(std::filesystem::exists(InstallerPath()));
  EXPECT_TRUE(std::filesystem::exists(seams_.RecordPath));
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_EQ(Form().btnStart->text(), "Install");
  EXPECT_TRUE(Form().lblReDownload->isEnabled());
  // Timer2 stays off, so no start-up search follows a refused restart.
  EXPECT_FALSE(Form().Timer2->isActive());
}

INSTANTIATE_TEST_SUITE_P(Cases, TRestartRefusedTest,
                         ::testing::Values(TRefusalCase{"InstallerWindowOpen", true, false},
                                           TRefusalCase{"FileCannotBeRemoved", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Close -------------------------------------------------------------------------------

TEST_F(TCloseTest, IdleCloseAsksNothingWritesTheRecordAndExits) {
  StartUp();
  Form().Button1->click();  // "Exit"
  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  // An idle exit still writes the record, with zero seconds and an empty start stamp.
  EXPECT_EQ(Record(), "[PATH]\nseconds=0\nstart=\n");
  // Owner-only modes: 0600 for the record and 0700 for the cache folder.
  EXPECT_EQ(ModeOf(seams_.RecordPath), 0600);
  EXPECT_EQ(ModeOf(Path("cache")), 0700);
  Form().close();  // the close box does the same
  EXPECT_EQ(exitCodes_, (std::vector<int>{0, 0}));
}

TEST_F(TCloseTest, CancelWhileDownloadingChangesNothing) {
  StartDownload();
  // With no answer queued the question comes back as cancel, and nothing changes.
  Form().close();
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(dialogs_->Asked[0].Kind, "okcancel");
  EXPECT_EQ(dialogs_->Asked[0].Title, "Confirm Exit");
  EXPECT_EQ(dialogs_->Asked[0].Text, "Download is running, exit anyway?");
  EXPECT_TRUE(exitCodes_.empty());
  EXPECT_EQ(State().DownloadState, dsDownloading);
  EXPECT_EQ(Engine().Pauses, 0);
  EXPECT_TRUE(Form().Timer1->isActive());
}

TEST_F(TCloseTest, ConfirmedCloseWhileDownloadingPausesAndExits) {
  StartDownload();
  // One tick, so the record written on exit shows seconds=1.
  Form().Timer1Timer();
  dialogs_->Answers = {true};
  Form().close();
  EXPECT_EQ(Engine().Pauses, 1);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  EXPECT_NE(Record().find("seconds=1\n"), std::string::npos);
}

TEST_F(TCloseTest, ConfirmedCloseWhileConnectingStartsNoSecondManager) {
  StartUp();
  TypeFolderAndDownload(folder_);
  dialogs_->Answers = {true};
  Form().close();
  // Closing while connecting creates no second manager: there is still one partial path.
  EXPECT_EQ(factory_.PartialPaths.size(), 1u);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

TEST_F(TCloseTest, PausedOrFinishedCloseAsksNothing) {
  StartDownload();
  // Paused, so there is no running download to warn about.
  Form().btnStart->click();  // Pause
  Form().close();
  EXPECT_TRUE(dialogs_->Asked.empty());
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

TEST_F(TCloseTest, FinishArrivingWhileTheQuestionIsOpenIsNotPausedAfterwards) {
  StartDownload();
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  dialogs_->Answers = {true};
  // The finish arrives while the exit question is showing, so the close must see the finished
  // state and not pause the ended download.
  dialogs_->DuringBox = [this] { Finish(); };
  Form().close();
  EXPECT_EQ(State().DownloadState, dsFinished);
  EXPECT_EQ(Engine().Pauses, 0);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

// ---- A record that cannot be written -----------------------------------------------------

TEST_F(TDownloadingTest, UnwritableRecordIsToldOnceAndStopsNothing) {
  WriteAll(Path("not-a-folder"), "x");
  // The record path lies below a plain file, so writing it fails.
  seams_.RecordPath = Path("not-a-folder/EF_3.0.0 Downloader.tmp");
  StartDownload();
  EXPECT_EQ(Engine().Resumes, 1);
  EXPECT_EQ(State().DownloadState, dsDownloading);
  ASSERT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_NE(dialogs_->Asked[0].Text.indexOf(QString::fromStdString(seams_.RecordPath)), -1);
  Form().btnStart->click();  // Pause
  Form().close();
  // Told once: the later write on close adds no second dialog.
  EXPECT_EQ(dialogs_->Asked.size(), 1u);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

}  // namespace
}  // namespace fetchwell::test

// ---- Handlers that let events run ----------------------------------------------------------

namespace fetchwell::test {
namespace {

using TReentryTest = TForm1Test;

TEST_F(TReentryTest, ErrorHandledDuringTheProgressRefreshOfSetStatusKeepsTheWorkersStopped) {
  StartUp();
  TypeFolderAndDownload(folder_);
  // The engine fails while the window is taking its first progress reading.
  auto sink = factory_.Sinks.back();
  // The hook posts the error from another thread and joins it, so the message is already queued
  // when the engine is first asked for progress inside the SetStatus handler.
  Engine().OnGetReceived = [sink, this] {
    std::thread([sink, this] {
      sink->Post(WM_DOWNLOADERROR, deOpenPartial, "Cannot open " + PartialPath());
    }).join();
  };
  Post(WM_SETSTATUS, 1);
  ASSERT_TRUE(WaitForEvents([this] { return !dialogs_->Asked.empty(); }));
  // The error wins even though SetStatus had asked to start: the workers are never resumed and no
  // record is written.
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_EQ(Engine().Resumes, 0);
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_FALSE(std::filesystem::exists(seams_.RecordPath));
}

TEST_F(TReentryTest, FinishHandledDuringAProgressTickEndsTheTick) {
  StartDownload();
  WriteAll(InstallerPath(), "#!/bin/sh\n");
  Engine().Rate = 1000;
  Form().Timer1Timer();  // phase 2
  const int elapsed = State().ElapsedSeconds;
  auto sink = factory_.Sinks.back();
  // Joined before the tick so the finish message is already queued.
  std::thread([sink] { sink->Post(WM_DOWNLOADFINISH, 0); }).join();
  Form().Timer1Timer();  // the finish runs inside this tick's refresh
  EXPECT_EQ(State().DownloadState, dsFinished);
  // The tick ends once the finish has run: no sample, no elapsed second, and the finished speed
  // text stays.
  EXPECT_EQ(Engine().Samples, 0);
  EXPECT_EQ(State().ElapsedSeconds, elapsed);
  EXPECT_EQ(Form().lbSpeeds->text(), "0 KB/S");
}

}  // namespace
}  // namespace fetchwell::test
