// The record's ini file: append and replace in place, integer forms, defaults, file mode.
#include "platform/TIniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "tests/support/TSandbox.h"
#include "tests/support/TScopedEnvironment.h"

namespace fetchwell {
namespace {

// Fixture with one ini path in the sandbox and helpers that read, write and stat that file
// directly.
class TIniFileTest : public test::TSandbox {
 protected:
  std::string Text() const { return ReadAll(path_); }
  void SetText(const std::string& text) const { WriteAll(path_, text); }
  int Mode() const { return ModeOf(path_); }

  const std::string path_ = Path("EF_3.0.0 Downloader.tmp");
};

TEST_F(TIniFileTest, NewKeysAreAppendedAndExistingOnesReplacedWhereTheyStand) {
  TIniFile ini(path_);
  ini.WriteString("PATH", "path", "/home/u/Games");
  ini.WriteString("PATH", "start", "20240102093015");
  ini.WriteString("PATH", "times", "1");
  ini.WriteString("PATH", "seconds", "5234");
  // Writing an empty value to a key that exists keeps its line where it stands.
  ini.WriteString("PATH", "start", "");
  // Keys stay in the order they were first written, and lines end with LF.
  EXPECT_EQ(Text(), "[PATH]\npath=/home/u/Games\nstart=\ntimes=1\nseconds=5234\n");
  EXPECT_EQ(ini.ReadString("PATH", "path", "x"), "/home/u/Games");
  EXPECT_EQ(ini.ReadString("PATH", "start", "default"), "");  // present but empty
  EXPECT_EQ(ini.ReadString("PATH", "missing", "default"), "default");
}

TEST_F(TIniFileTest, OtherSectionsAndLinesAreKept) {
  // CRLF line ends, a comment line, blank lines and a lower-case section name, all of which must
  // survive a write.
  SetText("; note\r\n[Other]\r\ntimes=9\r\n\r\n[path]\r\nTimes=3\r\n\r\n[Last]\r\nx=1\r\n");
  TIniFile ini(path_);
  // "PATH" finds "[path]" and "times" finds "Times", giving 3 rather than the default 1.
  EXPECT_EQ(ini.ReadInteger("PATH", "times", 1), 3);  // names ignore case
  ini.WriteString("PATH", "times", "4");
  ini.WriteString("PATH", "seconds", "7");
  // Lines come back with LF, the replaced key is spelled as the caller wrote it, and the new key
  // goes at the end of its own section, before the blank line.
  EXPECT_EQ(Text(), "; note\n[Other]\ntimes=9\n\n[path]\ntimes=4\nseconds=7\n\n[Last]\nx=1\n");
}

TEST_F(TIniFileTest, IntegersReadAsDecimalOrHexAndBadTextGivesTheDefault) {
  // Decimal with an optional sign and hex with 0x or 0X are read; "0xFFFFFFFF" wraps to -1 as 32
  // bits, while anything past 32 bits, trailing text or a fraction gives the default 1.
  const std::pair<const char*, int32_t> cases[] = {
      {"0", 0},           {"900", 900},
      {"-5", -5},         {"+7", 7},
      {"0x10", 16},       {"0X1f", 31},
      {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},
      {"abc", 1},         {"", 1},
      {"0x", 1},          {"12abc", 1},
      {"2147483648", 1},  {"0x100000000", 1},
      {"0xg", 1},         {"1.5", 1},
  };
  TIniFile ini(path_);
  for (const auto& [text, expected] : cases) {
    SetText(std::string("[PATH]\ntimes=") + text + "\n");
    EXPECT_EQ(ini.ReadInteger("PATH", "times", 1), expected) << text;
  }
  // Without the file, the default comes back.
  std::filesystem::remove(path_);
  EXPECT_EQ(ini.ReadInteger("PATH", "times", 1), 1);
}

TEST_F(TIniFileTest, FileIsPrivateAfterEveryWrite) {
  // Starts at 0644, so a 0600 afterwards shows the write itself set the mode.
  SetText("[PATH]\npath=a\n");
  ::chmod(path_.c_str(), 0644);
  TIniFile(path_).WriteString("PATH", "times", "2");
  EXPECT_EQ(Mode(), 0600);
  std::filesystem::remove(path_);
  // A file created by the write is 0600 as well.
  TIniFile(path_).WriteString("PATH", "times", "2");
  EXPECT_EQ(Mode(), 0600);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TIniFileTest, LineBreaksAndUnwritableFoldersRaiseANamedError) {
  TIniFile ini(path_);
  // A value with a line break could add a section of its own; the write is refused and no file is
  // created.
  EXPECT_THROW(ini.WriteString("PATH", "path", "/a\n[PATH]\ntimes=99"), TIniWriteError);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The parent folder does not exist, so this write fails.
  TIniFile nowhere(Dir() + "/missing/record.tmp");
  try {
    nowhere.WriteString("PATH", "times", "1");
    FAIL() << "no error";
  } catch (const TIniWriteError& error) {
    // The error message names the path that could not be written.
    EXPECT_NE(std::string(error.what()).find(Dir() + "/missing/record.tmp"), std::string::npos);
  }
}

TEST_F(TIniFileTest, PrivateFoldersAreMadeLevelByLevel) {
  const std::string deep = Dir() + "/a/b/c";
  // Each of a, b and c is created, and the last one ends with mode 0700.
  EXPECT_TRUE(MakePrivateFolders(deep));
  struct stat info {};
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  SetText("x");
  // A regular file in the way of a level makes the call return false.
  EXPECT_FALSE(MakePrivateFolders(path_ + "/below"));
}

// XDG_CACHE_HOME is used only when it is an absolute path; otherwise the folder is HOME plus
// "/.cache".
TEST(UserCacheFolderTest, FollowsXdgCacheHomeElseHome) {
  test::TScopedEnvironment environment;
  environment.Set("XDG_CACHE_HOME", "/var/cache-of-user");
  environment.Set("HOME", "/home/someone");
  EXPECT_EQ(UserCacheFolder(), "/var/cache-of-user");
  environment.Set("XDG_CACHE_HOME", "relative/ignored");
  EXPECT_EQ(UserCacheFolder(), "/home/someone/.cache");
}

}  // namespace
}  // namespace fetchwell
