/*
 * Tests how LocateTarget decides at start-up what the window shows. It reads a record file with a
 * [PATH] section holding a folder and run statistics, looks in that folder for a partial or
 * finished installer, and otherwise searches the drive list for room. The fixture uses real files
 * in a sandbox for existence checks. DiskFree is invented and logs each root it is asked about, so
 * tests can prove whether a search happened and where it stopped. Also covered are the save-to
 * question text, local time stamps, and the completion of an interrupted finish before the folder
 * is judged.
 */
#include "shell/TTargetLocator.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/TPartialFile.h"
#include "engine/uConsts.h"
#include "platform/TFileSystem.h"
#include "shell/TFinishRecovery.h"
#include "tests/support/TSandbox.h"

namespace fetchwell::test {
namespace {

const std::string Installer(TargetFileName);
const std::string Partial = Installer + std::string(PartialSuffix);

// Real files in a sandbox; the drive list and free space are invented.
class LocateTargetTest : public TSandbox {
 protected:
  // NowStamp is fixed so the default start stamp is predictable. A root missing from free_ reports
  // 0 bytes free, which is never enough.
  void SetUp() override {
    input_.RecordPath = Path("EF_3.0.0 Downloader.tmp");
    input_.NowStamp = "20240102030405";
    input_.FileExists = FileExists;
    input_.DirectoryExists = DirectoryExists;
    input_.DiskFree = [this](const std::string& root) {
      asked_.push_back(root);
      const auto found = free_.find(root);
      return found == free_.end() ? int64_t{0} : found->second;
    };
  }

  // Every record starts with the [PATH] section header, so tests pass only its key lines.
  void WriteRecord(const std::string& body) { WriteAll(input_.RecordPath, "[PATH]\n" + body); }

  std::string MakeFolder(const std::string& name) {
    ForceFolders(Path(name));
    return Path(name);
  }

  TLocateInput input_;
  std::map<std::string, int64_t> free_;
  std::vector<std::string> asked_;
};

// Mode 2 keeps the typed edit text and skips the record, since Stats stays empty. The empty asked_
// shows no drive was queried, even though a partial file sits in the recorded folder.
TEST_F(LocateTargetTest, ModeTwoShowsTheFinishedLookWithoutReadingOrSearching) {
  const std::string folder = MakeFolder("dl");
  WriteAll(folder + "/" + Partial, "x");
  WriteRecord("path=" + folder + "\nseconds=5\n");
  input_.Mode = 2;
  input_.EditText = "/typed";
  input_.Drives = {"/", Path("")};
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::ShowFinished);
  EXPECT_EQ(decision.EditText, "/typed");
  EXPECT_FALSE(decision.Stats.has_value());
  EXPECT_TRUE(asked_.empty());
}

// When both files exist the partial one decides, and because the recorded folder is used, /other
// is never asked about even though it has room.
TEST_F(LocateTargetTest, APartialFileWinsOverAFinishedInstaller) {
  const std::string folder = MakeFolder("dl");
  WriteAll(folder + "/" + Installer, "done");
  WriteAll(folder + "/" + Partial, "part");
  WriteRecord("path=" + folder + "\nseconds=120\ntimes=3\nstart=20231130235959\n");
  input_.Drives = {"/", "/other"};
  // Drives are asked about with a trailing slash, so "/other" is looked up as "/other/".
  free_["/other/"] = TargetFileSize + 1;
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::ResumeDownload);
  EXPECT_EQ(decision.EditText, folder);
  ASSERT_TRUE(decision.Stats.has_value());
  EXPECT_EQ(decision.Stats->ElapsedSeconds, 120);
  EXPECT_EQ(decision.Stats->RunCount, 3);
  EXPECT_EQ(decision.Stats->StartStamp, "20231130235959");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(LocateTargetTest, AFinishedInstallerAloneGivesTheFinishedLookInItsFolder) {
  const std::string folder = MakeFolder("dl");
  WriteAll(folder + "/" + Installer, "done");
  WriteRecord("path=" + folder + "\n");
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::ShowFinished);
  EXPECT_EQ(decision.EditText, folder);
}

TEST_F(LocateTargetTest, AnUnusableRecordedFolderFallsBackToTheSearchButKeepsTheStatistics) {
  const std::string empty = MakeFolder("empty");
  WriteAll(Path("a-file"), "x");
  // An empty path, no path line, a folder that is gone, an empty folder and a plain file all count
  // as unusable.
  const std::string paths[] = {"path=\n", "", "path=" + Path("gone") + "\n", "path=" + empty + "\n",
                               "path=" + Path("a-file") + "\n"};
  for (const std::string& pathLine : paths) {
    WriteRecord(pathLine + "seconds=7\ntimes=2\nstart=20200101000000\n");
    input_.Drives = {"/", "/data"};
    free_["/data/"] = TargetFileSize + 1;
    const TLocateDecision decision = LocateTarget(input_);
    EXPECT_EQ(decision.Action, TLocateAction::AskSaveTo) << pathLine;
    EXPECT_EQ(decision.EditText, "/data/") << pathLine;
    ASSERT_TRUE(decision.Stats.has_value()) << pathLine;
    EXPECT_EQ(decision.Stats->ElapsedSeconds, 7);
    EXPECT_EQ(decision.Stats->RunCount, 2);
    EXPECT_EQ(decision.Stats->StartStamp, "20200101000000");
  }
}

TEST_F(LocateTargetTest, BadOrMissingStatisticsGiveTheDefaults) {
  struct Case {
    std::string body;
    int32_t seconds;
    int32_t times;
    std::string start;
  };
  // Missing keys give 0 seconds, 1 run and NowStamp. A present but empty start= stays empty. An
  // out-of-range or fractional value falls back to the default, "0x10" reads as hex 16, and a
  // negative run count is kept.
  const Case cases[] = {
      {"", 0, 1, "20240102030405"},
      {"seconds=abc\ntimes=\nstart=\n", 0, 1, ""},
      {"seconds=99999999999\ntimes=1.5\n", 0, 1, "20240102030405"},
      {"seconds=0x10\ntimes=-4\n", 16, -4, "20240102030405"},
  };
  for (const Case& c : cases) {
    WriteRecord(c.body);
    const TLocateDecision decision = LocateTarget(input_);
    ASSERT_TRUE(decision.Stats.has_value()) << c.body;
    EXPECT_EQ(decision.Stats->ElapsedSeconds, c.seconds) << c.body;
    EXPECT_EQ(decision.Stats->RunCount, c.times) << c.body;
    EXPECT_EQ(decision.Stats->StartStamp, c.start) << c.body;
  }
}

// Without a record there are no statistics and no drive search, only the chooser with empty text.
TEST_F(LocateTargetTest, AMissingRecordLeavesTheStatisticsAlone) {
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_FALSE(decision.Stats.has_value());
  EXPECT_EQ(decision.Action, TLocateAction::OpenChooser);
  EXPECT_EQ(decision.EditText, "");
}

// Item 0 of the drive list is always skipped, so a list of one leaves nothing to search.
TEST_F(LocateTargetTest, ADriveListOfOneItemIsNotSearched) {
  input_.Drives = {"/"};
  free_["/"] = TargetFileSize * 10;
  EXPECT_EQ(LocateTarget(input_).Action, TLocateAction::OpenChooser);
  EXPECT_TRUE(asked_.empty());
}

// Equal free space is not enough. /later is never asked because /enough already has room.
TEST_F(LocateTargetTest, ADriveNeedsStrictlyMoreThanTheTargetSize) {
  input_.Drives = {"/", "/exact", "/enough", "/later"};
  free_["/exact/"] = TargetFileSize;
  free_["/enough/"] = TargetFileSize + 1;
  free_["/later/"] = TargetFileSize * 2;
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::AskSaveTo);
  EXPECT_EQ(decision.EditText, "/enough/");
  // Item 0 is never examined and the search stops at the first drive with room.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/exact/", "/enough/"}));
}

// With no drive having room, the typed folder is kept and offered in the question instead of a
// drive.
TEST_F(LocateTargetTest, NoDriveWithRoomKeepsATypedFolderAndAsksAboutIt) {
  input_.Drives = {"/", "/small"};
  free_["/small/"] = 10;
  input_.EditText = "/typed/folder";
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::AskSaveTo);
  EXPECT_EQ(decision.EditText, "/typed/folder");
}

// "first" has too little room, and "second" is not in free_, so it reports 0 free. The installer
// found there still wins, so finding it does not depend on free space.
TEST_F(LocateTargetTest, AnInstallerInALaterRootShowsTheFinishedLookWithoutAQuestion) {
  const std::string second = MakeFolder("second");
  WriteAll(second + "/" + Installer, "done");
  input_.Drives = {"/", MakeFolder("first"), second};
  free_[Path("first/")] = 10;
  const TLocateDecision decision = LocateTarget(input_);
  EXPECT_EQ(decision.Action, TLocateAction::ShowFinished);
  EXPECT_EQ(decision.EditText, second + "/");
}

TEST(SaveToQuestionTest, PutsTheFolderOnASecondLine) {
  // The folder goes on its own line after a CR LF.
  EXPECT_EQ(SaveToQuestion("/home/u/Downloads/"),
            "Save the target file to default directory:\r\n/home/u/Downloads/");
}

TEST(LocalTimeStampTest, FormatsLocalTimeAsFourteenDigits) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  // In POSIX TZ notation "CST-8" means eight hours ahead of UTC, so time 0 is 08:00 on 1 January
  // 1970. The previous TZ is restored afterwards so later tests see the usual zone.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(LocalTimeStamp(0), "19700101080000");
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A finish that a stop broke off in the recorded folder is completed before the folder is
// looked at, so the start-up search shows the finished look instead of resuming or asking.
TEST_F(LocateTargetTest, AnInterruptedFinishInTheRecordedFolderIsFinishedFirst) {
  std::string content(2500, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 251);
  // A block size of 1000 splits the 2500 bytes into blocks of 1000, 1000 and 500.
  const TTarget target = TTarget::FromBytes(Installer, content, 1000);
  // The bytes a stored partial file holds: the content followed by extra bytes, which the finish
  // must remove so the installer ends up equal to content.
  const std::string complete = content + '\0' + "222" + ZeroPad(5, 27) + ZeroPad(19, 2500);
  struct Case {
    const char* name;
    std::string file;  // which name holds the complete partial file
  };
  // The finish broke off either before the rename, with the partial name holding the file, or
  // after the rename but before the cut.
  for (const Case& c : {Case{"every block stored", Partial}, Case{"renamed, not cut", Installer}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeFolder(std::string("dl-") + (c.file == Partial ? "p" : "f"));
    WriteAll(folder + "/" + c.file, complete);
    WriteRecord("path=" + folder + "\n");
    std::vector<std::string> recovered;
    // The hook records the installer path it is called with and runs the real recovery, so the
    // test sees both the call and its effect.
    input_.RecoverFinish = [&](const std::string& installer) {
      recovered.push_back(installer);
      RecoverInterruptedFinish(installer, target);
    };
    const TLocateDecision decision = LocateTarget(input_);
    // Recovery runs exactly once, for the installer path in the recorded folder, whichever name
    // held the file.
    EXPECT_EQ(recovered, std::vector<std::string>{folder + "/" + Installer});
    EXPECT_EQ(decision.Action, TLocateAction::ShowFinished);
    EXPECT_EQ(decision.EditText, folder);
    // After recovery only the installer remains, holding exactly the content.
    EXPECT_EQ(ReadAll(folder + "/" + Installer), content);
    EXPECT_FALSE(Exists(folder + "/" + Partial));
  }
}

}  // namespace
}  // namespace fetchwell::test
