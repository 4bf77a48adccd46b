// What fetchwell-cli tells its user: usage errors, a disk too small, and the lines it prints
// without --quiet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TFileStream.h"
#include "tests/engine/CliRun.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/RunShell.h"
#include "tests/support/TIsolatedEnv.h"
#include "tests/support/TTestMirror.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class CliOutput : public ::testing::Test {
 protected:
  // A mirror that passes the probe for the built-in target: a sparse file of its size.
  TTestMirror& SparseMirror(TMirrorFaults faults = {}) {
    const std::string served = sandbox_.File("served.exe");
    {
      TFileStream file(served, TFileMode::CreateReplacing);
      file.Truncate(TargetFileSize);
    }
    mirror_ = std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .FilePath = served, .Faults = faults});
    mirror_->Start();
    return *mirror_;
  }
  std::string Folder() const { return sandbox_.File("target"); }
  std::string PartialPath() const {
    return Folder() + "/" + std::string(TargetFileName) + std::string(PartialSuffix);
  }

  TScratchFolder sandbox_;
  std::unique_ptr<TTestMirror> mirror_;
};

struct TUsageCase {
  const char* Name;
  std::vector<std::string> Args;
  const char* Error;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const TUsageCase& value, std::ostream* out) {
  *out << value.Name;
}

class CliUsage : public CliOutput, public ::testing::WithParamInterface<TUsageCase> {};

// Exit code 2, the reason on one line of standard error, then the usage text; nothing on
// standard output and nothing created.
TEST_P(CliUsage, ExitsTwoWithTheReasonAndTheUsage) {
  std::vector<std::string> args = GetParam().Args;
  for (std::string& arg : args) {
    if (arg == "FOLDER") arg = Folder();
  }
  TCliRun run(sandbox_, args);
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_EQ(run.Out(), "");
  const std::string expected = std::string("fetchwell-cli: ") + GetParam().Error + "\nUsage: ";
  EXPECT_EQ(run.Err().substr(0, expected.size()), expected) << run.Err();
  EXPECT_FALSE(FileExists(Folder()));
}

INSTANTIATE_TEST_SUITE_P(
    EachMistake, CliUsage,
    ::testing::Values(
        TUsageCase{"NoFolder", {"--quiet"}, "FOLDER is missing"},
        TUsageCase{"UnknownOption", {"--fast", "FOLDER"}, "unknown option --fast"},
        TUsageCase{"TwoFolders", {"FOLDER", "FOLDER"}, "only one FOLDER may be given"},
        TUsageCase{"MirrorWithoutUrl", {"FOLDER", "--mirror"}, "--mirror needs a URL"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A folder on a 1 MiB file system: the 705 MB target cannot fit, so nothing is created and
// no mirror is asked. The small file system is mounted in a mount namespace of the child's
// own, which vanishes with it.
TEST_F(CliOutput, NotEnoughSpaceExitsTwoBeforeAnyMirrorIsAsked) {
  if (RunShell("unshare --mount true 2>/dev/null").ExitCode != 0) {
    GTEST_SKIP() << "no private mount namespace for this user (it needs root)";
  }
  TTestMirror& mirror = SparseMirror();
  ::mkdir(Folder().c_str(), 0755);
  const TIsolatedEnv env(sandbox_.File("env"));
  const std::string err = sandbox_.File("cli.err");
  // $1 the folder, $2 the program, $3 the mirror.
  const std::string script =
      "mount -t tmpfs -o size=1m fetchwell-test \"$1\" || exit 99; "
      "exec \"$2\" --mirror \"$3\" \"$1\"";
  const TShellRun run =
      RunShell("env HOME='" + env.Home() + "' unshare --mount sh -c '" + script + "' sh '" +
               Folder() + "' '" + FETCHWELL_CLI_PATH + "' '" + mirror.Url() + "' 2>'" + err + "'");
  ASSERT_NE(run.ExitCode, 99) << "cannot mount a small file system: " << ReadWholeFile(err);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(ReadWholeFile(err), "fetchwell-cli: Not enough space in target disc.\n");
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(mirror.RequestCount(), 0);
}

// Without --quiet and with standard output not a terminal: "Connecting...", then one whole
// progress line a second.
TEST_F(CliOutput, ProgressIsPrintedAsOneLineASecond) {
  TTestMirror& mirror = SparseMirror({.ThrottleBytesPerSecond = 200000});
  TCliRun run(sandbox_, {"--mirror", mirror.Url(), Folder()});
  ASSERT_TRUE(WaitFor([&] { return Lines(run.Out()).size() >= 5; }, 60s)) << run.Out();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(10s), 143);

  const std::vector<std::string> lines = Lines(run.Out());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Connecting...");
  const std::regex progress(
      "Downloaded: [0-9.]+ (K|KB|MB)/ 704\\.82 MB  [0-9]+\\.[0-9]{2}%  Speed: [0-9.]+ "
      "(Bytes|KB|MB)/S  Estimated time: [0-9]+:[0-9]{2}:[0-9]{2}");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], progress)) << "line " << i << ": " << lines[i];
  EXPECT_EQ(lines[1],
            "Downloaded: 0 K/ 704.82 MB  0.00%  Speed: 0 Bytes/S  Estimated time: "
            "00:00:00");
  EXPECT_EQ(run.Err(), "");
}

// A failure without --quiet: "Connecting..." alone on standard output, the reasons on
// standard error (their lines are TCliTest's), exit code 1.
TEST_F(CliOutput, ConnectionFailedLeavesOnlyConnectingOnStandardOutput) {
  TTestMirror& mirror = SparseMirror({.NotFound = true});
  TCliRun run(sandbox_, {"--mirror", mirror.Url(), Folder()});
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(run.Out(), "Connecting...\n");
  EXPECT_EQ(run.Err().rfind("Connection failed!\n", 0), 0u) << run.Err();
}

}  // namespace
}  // namespace fetchwell::test
