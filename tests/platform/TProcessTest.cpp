/*
 * Tests for starting a detached child from a path: the child runs the exact file without a shell,
 * is not left a zombie, leads a session of its own and inherits only descriptors 0 to 2. Paths
 * that cannot run are refused, and with a file identity the child starts only while the path still
 * leads to that unchanged file. Each test writes a small sh script or copies a helper into the
 * sandbox and waits for a mark file that the child produces.
 */
#include "platform/TProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/TFileSystem.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

class StartDetachedProcessTest : public TSandbox {
 protected:
  // Writes a /bin/sh script into the sandbox with the given mode, so a test can make it executable
  // or not.
  std::string WriteScript(const std::string& name, const std::string& body, mode_t mode) {
    const std::string path = Path(name);
    WriteAll(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), mode);
    return path;
  }

  // Signal 0 only checks that the process exists; ESRCH means it is gone, while a zombie still
  // exists.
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
  // The mark holds the whole path, so the blanks and the ";" reached the child as one argument.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(mark) == script + "\n"; }));
  // A reaped child is gone from the process table; a zombie would still answer kill(0).
  EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pid); }));
}

TEST_F(StartDetachedProcessTest, RunsTheChildInASessionOfItsOwn) {
  const std::string mark = Path("sid");
  // Field 6 of /proc/$$/stat is the session id; it is written to a .tmp file and then moved, so
  // the wait never reads a half-written mark.
  const std::string script = WriteScript(
      "sid.sh",
      "cut -d' ' -f6 /proc/$$/stat > '" + mark + ".tmp'; mv '" + mark + ".tmp' '" + mark + "'\n",
      0700);
  pid_t pid = -1;
  ASSERT_TRUE(StartDetachedProcess(script, &pid));
  ASSERT_TRUE(WaitFor([&] { return FileExists(mark); }));
  // The session id equals the child's own pid, which means the child leads a new session.
  EXPECT_EQ(ReadAll(mark), std::to_string(pid) + "\n");
}

TEST_F(StartDetachedProcessTest, ReportsWhatCannotBeStarted) {
  // Mode 0600 leaves the script not executable.
  const std::string notExecutable = WriteScript("plain.sh", "exit 0\n", 0600);
  EXPECT_FALSE(StartDetachedProcess(notExecutable));
  EXPECT_FALSE(StartDetachedProcess(Path("missing")));
  EXPECT_FALSE(StartDetachedProcess(Dir()));
}

// Descriptors opened without close-on-exec, as libraries do, must still not reach the child.
TEST_F(StartDetachedProcessTest, TheChildGetsOnlyStandardInputOutputAndError) {
  std::vector<int> leaks;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  leaks.assign(pipeEnds, pipeEnds + 2);
  int socketPair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketPair), 0);
  leaks.insert(leaks.end(), socketPair, socketPair + 2);
  leaks.push_back(open(Dir().c_str(), O_RDONLY | O_DIRECTORY));
  // dup2 also puts a descriptor at 200, well above the low numbers the others get.
  leaks.push_back(dup2(leaks.back(), 200));  // far above the rest
  for (int fd : leaks)
    ASSERT_GE(fd, 0);

  const std::string recorder = Path("recorder");
  // The helper writes its open descriptors into a file named after its own path plus ".fds".
  std::filesystem::copy_file(FETCHWELL_FD_RECORDER, recorder);
  chmod(recorder.c_str(), 0700);
  pid_t pid = -1;
  const bool started = StartDetachedProcess(recorder, &pid);
  // The descriptors are closed before the asserts, so a failed start does not leave them open.
  for (int fd : leaks)
    close(fd);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitFor([&] { return FileExists(recorder + ".fds"); }));
  EXPECT_EQ(ReadAll(recorder + ".fds"), "0 1 2\n");
}

TEST_F(StartDetachedProcessTest, StartsOnlyWhileThePathLeadsToTheExpectedFile) {
  const std::string mark = Path("mark");
  const std::string script = WriteScript("run.sh", "echo run >> '" + mark + "'\n", 0700);
  const TFileIdentity checked = IdentityOfPath(script).value();

  // Another file put in its place, and the same file written to since.
  const std::string other = WriteScript("other.sh", "echo other >> '" + mark + "'\n", 0700);
  // rename swaps in other.sh under the checked path, so the identity no longer matches.
  ASSERT_EQ(rename(other.c_str(), script.c_str()), 0);
  EXPECT_FALSE(StartDetachedProcess(script, nullptr, &checked));
  TFileIdentity rewritten = IdentityOfPath(script).value();
  // One nanosecond off the modification time stands for a write made after the check.
  rewritten.ModifiedNs -= 1;
  EXPECT_FALSE(StartDetachedProcess(script, nullptr, &rewritten));
  EXPECT_FALSE(StartDetachedProcess(Path("missing"), nullptr, &checked));

  const TFileIdentity current = IdentityOfPath(script).value();
  // The current identity matches, and the mark shows that only this start ran the script.
  ASSERT_TRUE(StartDetachedProcess(script, nullptr, &current));
  ASSERT_TRUE(WaitFor([&] { return ReadAll(mark) == "other\n"; }));
}

}  // namespace
}  // namespace fetchwell::test
