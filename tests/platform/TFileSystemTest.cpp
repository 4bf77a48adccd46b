/*
 * Tests the folder and volume helpers: ForceFolders creating nested folders, GetDiskFree measuring
 * free space, FileExists and DirectoryExists, DownloadFolder reading user-dirs text, and
 * BuildDriveList choosing mount points from a mount table. The drive-list logic gets a
 * TDriveListSource with an invented mount table, home folder and folder predicates, so its results
 * do not depend on the machine running the test. Only the existence, disk-space and
 * SystemDriveList tests look at the real system.
 */
#include "platform/TFileSystem.h"

#include <sys/statvfs.h>

#include <set>

#include "platform/TFileSystem.h"
#include "tests/support/TSandbox.h"

namespace fetchwell::test {
namespace {

class ForceFoldersTest : public TSandbox {};

TEST_F(ForceFoldersTest, CreatesEveryMissingLevelKeepingBlanksInside) {
  // "My Folder" checks that a blank inside a name stays part of that level rather than splitting
  // it.
  ForceFolders(Path("Games/My Folder/Sub"));
  EXPECT_TRUE(DirectoryExists(Path("Games")));
  EXPECT_TRUE(DirectoryExists(Path("Games/My Folder")));
  EXPECT_TRUE(DirectoryExists(Path("Games/My Folder/Sub")));
  EXPECT_FALSE(DirectoryExists(Path("Games/MyFolder")));
}

TEST_F(ForceFoldersTest, LeavesExistingLevelsAndAcceptsDoubledAndTrailingSlashes) {
  ForceFolders(Path("Games"));
  WriteAll(Path("Games/keep.txt"), "kept");
  // The doubled and trailing slashes produce empty pieces that must be skipped, and the existing
  // Games folder and its file are left as they were.
  ForceFolders(Path("Games//New/"));
  EXPECT_TRUE(DirectoryExists(Path("Games/New")));
  EXPECT_EQ(ReadAll(Path("Games/keep.txt")), "kept");
}

TEST_F(ForceFoldersTest, StopsAtALevelThatCannotBeCreated) {
  WriteAll(Path("Games"), "a file where a folder should be");
  // A file named Games blocks the first level. ForceFolders must return without throwing, leave
  // the file untouched and create nothing deeper.
  ForceFolders(Path("Games/My Folder/Sub"));
  EXPECT_FALSE(DirectoryExists(Path("Games")));
  EXPECT_EQ(ReadAll(Path("Games")), "a file where a folder should be");
}

TEST_F(ForceFoldersTest, NeverCreatesTheFirstPiece) {
  // The first piece stands for the drive; a relative first level is left alone.
  const std::string relative = "fw-shell-never-created-" + std::to_string(getpid());
  ForceFolders(relative + "/below");
  EXPECT_FALSE(DirectoryExists(relative));
  ForceFolders("");  // no piece to create at all
}

class GetDiskFreeTest : public TSandbox {};

TEST_F(GetDiskFreeTest, MeasuresTheVolumeOfAPathOrOfItsNearestExistingParent) {
  struct statvfs volume {};
  ASSERT_EQ(statvfs(Dir().c_str(), &volume), 0);
  // f_bavail (blocks available to unprivileged users) times f_frsize (the fragment size) gives the
  // bytes GetDiskFree is expected to report.
  const int64_t expected = static_cast<int64_t>(volume.f_bavail) * volume.f_frsize;
  // Free space moves a little as others write; one MiB of slack is plenty.
  constexpr int64_t slack = 1 << 20;
  EXPECT_NEAR(GetDiskFree(Dir()), expected, slack);
  // The path does not exist yet, so its volume is measured at the nearest existing parent, the
  // sandbox folder, with or without a trailing slash.
  EXPECT_NEAR(GetDiskFree(Path("not/yet/there")), expected, slack);
  EXPECT_NEAR(GetDiskFree(Path("not/yet/there/")), expected, slack);
  EXPECT_GT(GetDiskFree(Dir()), 0);
}

TEST_F(GetDiskFreeTest, GivesZeroWhenNothingCanBeFoundOut) {
  // A single 5000-character name is far longer than Linux file systems allow for one name, and the
  // expected result is 0 rather than the parent's free space.
  EXPECT_EQ(GetDiskFree(Path(std::string(5000, 'x'))), 0);
}

TEST(ExistenceTest, TellsFilesFromFolders) {
  EXPECT_TRUE(DirectoryExists("/"));
  EXPECT_FALSE(FileExists("/"));
  EXPECT_TRUE(FileExists("/proc/self/mounts"));
  EXPECT_FALSE(DirectoryExists("/proc/self/mounts"));
  // The empty path is neither a file nor a folder.
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(DownloadFolderTest, ReadsXdgDownloadDirElseHomeDownloads) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Cases in order: no text falls back to home/Downloads; "$HOME" is expanded; comments and other
  // keys are skipped; a relative value is rejected in favour of the fallback; a value without a
  // trailing newline keeps its blank.
  const Case cases[] = {
      {"", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", "/home/u/Telechargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"relative/not/allowed\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My Downloads\"", "/home/u/My Downloads"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadFolder(c.text, "/home/u"), c.expected) << c.text;
  }
}

// A drive list source over an invented machine.
TDriveListSource FakeSource(std::string mountTable, std::set<std::string> folders,
                            std::set<std::string> writable) {
  TDriveListSource source;
  source.MountTable = std::move(mountTable);
  source.Home = "/home/u";
  // The sets are captured by value, so the predicates stay valid after FakeSource returns.
  source.IsFolder = [folders](const std::string& path) { return folders.count(path) != 0; };
  source.IsWritableFolder = [writable](const std::string& path) {
    return writable.count(path) != 0;
  };
  return source;
}

TEST(DriveListTest, ListsRootThenDownloadsThenWritableRealMountsOncePerDevice) {
  const std::string table =
      "overlay / overlay rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /dev tmpfs rw 0 0\n"
      "/dev/sdb1 /srv/games ext4 rw 0 0\n"
      "/dev/sda2 /boot ext4 rw 0 0\n"
      "/dev/sdc1 /media/u/USB\\040Stick vfat rw 0 0\n"
      "/dev/sdb1 /mnt/bind-of-games ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdd1 /mnt/readonly ext4 ro 0 0\n"
      "/dev/sde1 /run/media/u/x ext4 rw 0 0\n"
      "/dev/sdf1 /data xfs rw 0 0\n";
  // Traced against the expected list: proc and tmpfs mounts are absent; /mnt/readonly is mounted
  // ro and missing from the writable set; /boot and /run/media/u/x are writable here yet absent.
  // "\040" in the table becomes a blank. After "/" and Downloads the mounts appear in path order,
  // and of the two /dev/sdb1 mounts only /mnt/bind-of-games, which sorts first, is kept.
  const auto source = FakeSource(table, {"/home/u/Downloads"},
                                 {"/srv/games", "/media/u/USB Stick", "/mnt/bind-of-games", "/data",
                                  "/run/media/u/x", "/boot", "/tmp"});
  const std::vector<std::string> expected = {"/", "/home/u/Downloads", "/data",
                                             "/media/u/USB Stick", "/mnt/bind-of-games"};
  EXPECT_EQ(BuildDriveList(source), expected);
}

TEST(DriveListTest, LeavesOutAMissingDownloadFolder) {
  // No folder is marked as existing, so Downloads is dropped and the list goes straight from "/"
  // to the mounts.
  const auto source = FakeSource("/dev/sdb1 /srv ext4 rw 0 0\n", {}, {"/srv"});
  EXPECT_EQ(BuildDriveList(source), (std::vector<std::string>{"/", "/srv"}));
}

TEST(DriveListTest, ThisMachineStartsWithRoot) {
  // Reads the real machine's drives, so only the first entry is checked.
  const std::vector<std::string> drives = SystemDriveList();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.front(), "/");
}

}  // namespace
}  // namespace fetchwell::test
