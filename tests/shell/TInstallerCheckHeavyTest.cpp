// The full 705-block demo installer against the built-in digest table.
#include <fcntl.h>
#include <unistd.h>

#include "platform/TFileSystem.h"
#include "shell/TInstallerCheck.h"
#include "shell/TInstallerLaunch.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"
#include "tools/DemoInstaller.h"

namespace fetchwell::test {
namespace {

class DemoInstallerCheckTest : public TSandbox {
 protected:
  void SetUp() override {
    path_ = Path(std::string(TargetFileName));
    WriteDemoInstaller(path_);
  }

  static void FlipByte(const std::string& path, off_t offset) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte ^= 0x01;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
  }

  std::string path_;
};

TEST_F(DemoInstallerCheckTest, TheDemoInstallerPassesAndStartsAndADamagedOneFails) {
  TInstallerCheck check;
  EXPECT_EQ(check.Verify(path_), TInstallerVerdict::Verified);

  // Without a display the demo script only leaves its mark.
  unsetenv("DISPLAY");
  TLaunchHooks hooks = SystemLaunchHooks();
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks, true), TLaunchOutcome::Started);
  EXPECT_TRUE(WaitFor([&] { return FileExists(Path("installer-started.log")); }));

  FlipByte(path_, TargetFileSize - 1);
  TInstallerCheck fresh;
  EXPECT_EQ(fresh.Verify(path_), TInstallerVerdict::DamagedBlock);
  FlipByte(path_, TargetFileSize - 1);
  ASSERT_EQ(truncate(path_.c_str(), TargetFileSize - 1), 0);
  EXPECT_EQ(fresh.Verify(path_), TInstallerVerdict::WrongSize);
}

}  // namespace
}  // namespace fetchwell::test
