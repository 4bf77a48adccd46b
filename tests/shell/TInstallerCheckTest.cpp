/*
 * Tests TInstallerCheck::Verify against a small generated installer, and LaunchInstallerIn with
 * hooks that record statuses, messages, re-download enabling and start requests while still
 * starting the real file through SystemLaunchHooks. The target's digests are built from the
 * installer's own bytes in 1024-byte blocks, so any edit shows as DamagedBlock or WrongSize. An
 * actual start is seen through installer-started.log, which the script appends to beside itself.
 */
#include "shell/TInstallerCheck.h"

#include <sys/stat.h>
#include <utime.h>

#include "platform/TFileSystem.h"
#include "shell/TInstallerLaunch.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

// A small installer of five 1 KiB blocks (the last one shorter) whose script leaves a mark.
std::string SmallInstaller() {
  std::string bytes =
      "#!/bin/sh\necho started >> \"$(dirname \"$0\")/installer-started.log\"\nexit 0\n";
  // Padding to 4700 bytes gives four full 1024-byte blocks and a last block of 4700 - 4096 = 604
  // bytes.
  for (int i = 0; bytes.size() < 4700; ++i)
    bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

class InstallerCheckTest : public TSandbox {
 protected:
  void SetUp() override {
    bytes_ = SmallInstaller();
    target_ = TTarget::FromBytes(std::string(TargetFileName), bytes_, 1024);
    path_ = Path(std::string(TargetFileName));
    WriteAll(path_, bytes_);
    // The mode drops every execute bit, so a launch that starts the installer must set the owner's
    // bit itself.
    chmod(path_.c_str(), 0600);
  }

  static bool OwnerMayExecute(const std::string& path) {
    struct stat info {};
    // False when stat fails, so a missing file counts as not executable.
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
  }

  std::string bytes_;
  TTarget target_;
  std::string path_;
};

TEST_F(InstallerCheckTest, PassesTheExactFile) {
  TInstallerCheck check(target_);
  EXPECT_EQ(check.Verify(path_), TInstallerVerdict::Verified);
}

TEST_F(InstallerCheckTest, FailsADamagedFile) {
  struct Case {
    const char* what;
    std::string content;
    TInstallerVerdict verdict;
  };
  std::string flippedInLastBlock = bytes_;
  flippedInLastBlock.back() ^= 0x01;
  std::string flippedInFirstBlock = bytes_;
  // Byte 3 lies in the "#!/bin/sh" line, inside block 1.
  flippedInFirstBlock[3] ^= 0x20;
  const Case cases[] = {
      {"flipped byte in the last block", flippedInLastBlock, TInstallerVerdict::DamagedBlock},
      {"flipped byte in the script", flippedInFirstBlock, TInstallerVerdict::DamagedBlock},
      {"one byte short", bytes_.substr(0, bytes_.size() - 1), TInstallerVerdict::WrongSize},
      {"one byte more", bytes_ + "x", TInstallerVerdict::WrongSize},
      {"empty", "", TInstallerVerdict::WrongSize},
  };
  for (const Case& c : cases) {
    WriteAll(path_, c.content);
    // A new check object for each case, so no verdict from an earlier case can carry over.
    TInstallerCheck check(target_);
    EXPECT_EQ(check.Verify(path_), c.verdict) << c.what;
  }
}

TEST_F(InstallerCheckTest, FailsWhatIsNoFile) {
  TInstallerCheck check(target_);
  EXPECT_EQ(check.Verify(Path("missing")), TInstallerVerdict::Missing);
  // A folder at the path counts as Missing, the same as no file.
  EXPECT_EQ(check.Verify(Dir()), TInstallerVerdict::Missing);
}

TEST_F(InstallerCheckTest, StopsWhenCancelled) {
  TInstallerCheck check(target_);
  const std::atomic<bool> cancel{true};
  // With cancel already set the check stops; the following call on the same object still returns
  // Verified, so a cancelled run leaves no verdict behind.
  EXPECT_EQ(check.Verify(path_, &cancel), TInstallerVerdict::Cancelled);
  EXPECT_EQ(check.Verify(path_), TInstallerVerdict::Verified);
}

TEST_F(InstallerCheckTest, ChecksAgainOnceTheFileChanged) {
  TInstallerCheck check(target_);
  ASSERT_EQ(check.Verify(path_), TInstallerVerdict::Verified);
  std::string damaged = bytes_;
  damaged[2000] ^= 0x01;
  WriteAll(path_, damaged);
  // A later modification time, as any real change gives, even on a coarse clock.
  utimbuf later{time(nullptr) + 10, time(nullptr) + 10};
  utime(path_.c_str(), &later);
  EXPECT_EQ(check.Verify(path_), TInstallerVerdict::DamagedBlock);
}

class LaunchInstallerTest : public InstallerCheckTest {
 protected:
  void SetUp() override {
    InstallerCheckTest::SetUp();
    hooks_.EnableReDownload = [this] { ++reDownloadEnabled_; };
    // Reports that no installer window is open, so every launch here goes on to the check.
    hooks_.BringForward = [](std::string_view) { return false; };
    hooks_.RunCheck = [this](const std::string& status,
                             const std::function<TInstallerVerdict()>& check) {
      statuses_.push_back(status);
      return check();
    };
    hooks_.ShowMessage = [this](const std::string& text) { messages_.push_back(text); };
    // Records the request, then starts the file through the system hooks with the identity of the
    // bytes that were verified.
    hooks_.Start = [this](const std::string& path, const TFileIdentity& verified) {
      started_.push_back(path);
      return SystemLaunchHooks().Start(path, verified);
    };
  }

  TLaunchHooks hooks_;
  int reDownloadEnabled_ = 0;
  std::vector<std::string> statuses_;
  std::vector<std::string> messages_;
  std::vector<std::string> started_;
};

TEST_F(LaunchInstallerTest, StartsAVerifiedInstallerMadeExecutable) {
  TInstallerCheck check(target_);
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks_, true), TLaunchOutcome::Started);
  EXPECT_TRUE(OwnerMayExecute(path_));
  EXPECT_EQ(started_, std::vector<std::string>{path_});
  EXPECT_EQ(statuses_, std::vector<std::string>{std::string(InstallerCheckingText)});
  // With the last argument true, a successful start enables re-download once; with false (below)
  // it stays 0.
  EXPECT_EQ(reDownloadEnabled_, 1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(WaitFor([&] { return FileExists(Path("installer-started.log")); }));
}

TEST_F(LaunchInstallerTest, AFolderEndingInASlashStillFindsTheInstaller) {
  TInstallerCheck check(target_);
  EXPECT_EQ(LaunchInstallerIn(Dir() + "/", check, hooks_, false), TLaunchOutcome::Started);
  // The folder is joined with "/" even when it already ends in one, giving "//".
  EXPECT_EQ(started_, std::vector<std::string>{Dir() + "//" + std::string(TargetFileName)});
  EXPECT_EQ(reDownloadEnabled_, 0);  // the Install button's own handler leaves the link alone
}

TEST_F(LaunchInstallerTest, NeverStartsADamagedInstaller) {
  std::string damaged = bytes_;
  damaged[10] ^= 0x01;
  WriteAll(path_, damaged);
  TInstallerCheck check(target_);
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks_, false), TLaunchOutcome::Rejected);
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(OwnerMayExecute(path_));
  EXPECT_EQ(messages_, std::vector<std::string>{std::string(InstallerDamagedText)});
  // Rejection enables re-download even though the last argument is false.
  EXPECT_EQ(reDownloadEnabled_, 1);  // the way out: download it again
}

TEST_F(LaunchInstallerTest, DoesNothingWithoutAnInstaller) {
  TInstallerCheck check(target_);
  // A folder without the installer returns before any check: no status, no start, no re-download.
  EXPECT_EQ(LaunchInstallerIn(Path("elsewhere"), check, hooks_, true), TLaunchOutcome::NoInstaller);
  EXPECT_EQ(reDownloadEnabled_, 0);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(started_.empty());
}

// The name is what is started, so it must still lead to the bytes that were checked: a file
// put in its place after the check (even a good copy) is not started on that check.
TEST_F(LaunchInstallerTest, AFileReplacedAfterTheCheckIsNotStarted) {
  // After a passing check this replaces the file with an identical copy; the start is refused
  // because the name no longer leads to the checked bytes.
  hooks_.RunCheck = [&](const std::string&, const std::function<TInstallerVerdict()>& check) {
    const TInstallerVerdict verdict = check();
    const std::string swapped = Path("swapped");
    WriteAll(swapped, bytes_);
    EXPECT_EQ(rename(swapped.c_str(), path_.c_str()), 0);
    return verdict;
  };
  TInstallerCheck check(target_);
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks_, false), TLaunchOutcome::StartFailed);
  EXPECT_EQ(started_, std::vector<std::string>{path_});  // asked, and refused by the system
  // Pressing Install again checks the new file and starts it.
  hooks_.RunCheck = [](const std::string&, const std::function<TInstallerVerdict()>& check) {
    return check();
  };
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks_, false), TLaunchOutcome::Started);
  EXPECT_TRUE(WaitFor([&] { return FileExists(Path("installer-started.log")); }));
  // Exactly one "started" line, so the refused first attempt never ran the script.
  EXPECT_EQ(ReadAll(Path("installer-started.log")), "started\n");
}

TEST_F(LaunchInstallerTest, AFailedStartIsOnlyReported) {
  // A start that fails is reported only as StartFailed; no message is shown.
  hooks_.Start = [](const std::string&, const TFileIdentity&) { return false; };
  TInstallerCheck check(target_);
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks_, true), TLaunchOutcome::StartFailed);
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace fetchwell::test
