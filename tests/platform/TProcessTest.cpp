#include "platform/TProcess.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/TFileSystem.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

class StartDetachedProcessTest : public TSandbox {
 protected:
  std::string WriteScript(const std::string& name, const std::string& body, mode_t mode) {
    const std::string path = Path(name);
    WriteAll(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), mode);
    return path;
  }

  static bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
};

TEST_F(StartDetachedProcessTest, RunsThePathItselfAndLeavesNoZombie) {
  // Blanks and a ";" in the path must not be split or read by a shell.
  ForceFolders(Path("with blank;x"));
  const std::string mark = Path("mark");
  const std::string script =
      WriteScript("with blank;x/run me.sh", "echo \"$0\" > '" + mark + "'\n", 0700);
  pid_t pid = -1;
  ASSERT_TRUE(StartDetachedProcess(script, &pid));
  ASSERT_TRUE(WaitFor([&] { return ReadAll(mark) == script + "\n"; }));
  // A reaped child is gone from the process table; a zombie would still answer kill(0).
  EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pid); }));
}

TEST_F(StartDetachedProcessTest, RunsTheChildInASessionOfItsOwn) {
  const std::string mark = Path("sid");
  const std::string script = WriteScript(
      "sid.sh",
      "cut -d' ' -f6 /proc/$$/stat > '" + mark + ".tmp'; mv '" + mark + ".tmp' '" + mark + "'\n",
      0700);
  pid_t pid = -1;
  ASSERT_TRUE(StartDetachedProcess(script, &pid));
  ASSERT_TRUE(WaitFor([&] { return FileExists(mark); }));
  EXPECT_EQ(ReadAll(mark), std::to_string(pid) + "\n");
}

TEST_F(StartDetachedProcessTest, ReportsWhatCannotBeStarted) {
  const std::string notExecutable = WriteScript("plain.sh", "exit 0\n", 0600);
  EXPECT_FALSE(StartDetachedProcess(notExecutable));
  EXPECT_FALSE(StartDetachedProcess(Path("missing")));
  EXPECT_FALSE(StartDetachedProcess(Dir()));
}

}  // namespace
}  // namespace fetchwell::test
