// The digest table tool refuses any file that is not the target's size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/uConsts.h"
#include "tests/support/RunShell.h"
#include "tests/support/TSandbox.h"

namespace fetchwell {
namespace {

namespace fs = std::filesystem;

// Runs the tool at the build-set FETCHWELL_DIGEST_TABLE_TOOL path on a served file and an output
// path. Merging stderr into Output lets the tests search the tool's messages.
test::TShellRun RunTool(const std::string& servedFile, const std::string& out) {
  return test::RunShell(std::string("'") + FETCHWELL_DIGEST_TABLE_TOOL + "' '" + servedFile +
                        "' '" + out + "' 2>&1");
}

using DigestTableTool = test::TSandbox;

// A missing input must fail with the file name in the message and must leave no table behind.
TEST_F(DigestTableTool, RefusesAMissingFile) {
  const test::TShellRun run = RunTool(Path("absent.exe"), Path("table.cpp"));
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("absent.exe"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(Path("table.cpp")));
}

// Sizes 0, 1048576, and one byte below and above TargetFileSize must each be refused. Each message
// must give both the actual size in bytes and the expected size, and no output file may appear.
TEST_F(DigestTableTool, RefusesAFileOfAnotherSize) {
  for (const uintmax_t size :
       {uintmax_t{0}, uintmax_t{1048576}, static_cast<uintmax_t>(TargetFileSize - 1),
        static_cast<uintmax_t>(TargetFileSize + 1)}) {
    const std::string served = Path("served.exe");
    // Truncates first, so each pass resizes from an empty file.
    std::ofstream(served, std::ios::trunc).close();
    fs::resize_file(served, size);  // sparse: no disk space taken
    const test::TShellRun run = RunTool(served, Path("table.cpp"));
    EXPECT_NE(run.ExitCode, 0) << size;
    EXPECT_NE(run.Output.find(std::to_string(size) + " bytes"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find(std::to_string(TargetFileSize)), std::string::npos) << run.Output;
    EXPECT_FALSE(fs::exists(Path("table.cpp")));
  }
}

}  // namespace
}  // namespace fetchwell
