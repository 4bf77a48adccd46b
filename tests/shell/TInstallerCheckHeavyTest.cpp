// The full 705-block demo installer against the built-in digest table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/TFileSystem.h"
#include "shell/TInstallerCheck.h"
#include "shell/TInstallerLaunch.h"
#include "tests/support/DemoTarget.h"
#include "tests/support/SharedDemoInstaller.h"
#include "tests/support/TSandbox.h"
#include "tests/support/TScopedEnvironment.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

class DemoInstallerCheckTest : public TSandbox {
 protected:
  void SetUp() override { FETCHWELL_SKIP_UNLESS_DEMO_TARGET(); }

  static void FlipByte(const std::string& path, off_t offset) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte ^= 0x01;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
  }
};

// The shared copy (linked into the sandbox, so the installer leaves its mark there) passes
// and starts; with its very last byte flipped it fails. The flip is made and undone under
// the copy's lock, and a copy left damaged by a crash is made again by the next user.
TEST_F(DemoInstallerCheckTest, TheDemoInstallerPassesAndStartsAndADamagedOneFails) {
  const TSharedDemoInstallerLock lock;
  const std::string shared = lock.Ready();
  const std::string path = Path(std::string(TargetFileName));
  ASSERT_EQ(::link(shared.c_str(), path.c_str()), 0)
      << "the build folder and TMPDIR must share a file system: " << std::strerror(errno);

  TInstallerCheck check;
  EXPECT_EQ(check.Verify(path), TInstallerVerdict::Verified);

  // Without a display the demo script only leaves its mark.
  TScopedEnvironment environment;
  environment.Unset("DISPLAY");
  TLaunchHooks hooks = SystemLaunchHooks();
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks, true), TLaunchOutcome::Started);
  EXPECT_TRUE(WaitFor([&] { return FileExists(Path("installer-started.log")); }));

  FlipByte(path, TargetFileSize - 1);
  TInstallerCheck fresh;
  EXPECT_EQ(fresh.Verify(path), TInstallerVerdict::DamagedBlock);
  FlipByte(path, TargetFileSize - 1);
  EXPECT_TRUE(MatchesTheDemoGenerator(shared)) << "the shared copy was not put back";

  // One byte short: refused by its size alone (a sparse file, nothing to read).
  const std::string shorter = Path("short/" + std::string(TargetFileName));
  WriteAll(shorter, "");
  ASSERT_EQ(truncate(shorter.c_str(), TargetFileSize - 1), 0);
  EXPECT_EQ(fresh.Verify(shorter), TInstallerVerdict::WrongSize);
}

}  // namespace
}  // namespace fetchwell::test
