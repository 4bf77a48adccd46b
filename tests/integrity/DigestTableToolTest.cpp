// The digest table tool refuses any file that is not the target's size.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/uConsts.h"

namespace fetchwell {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

ToolRun RunTool(const fs::path& servedFile, const fs::path& out) {
  const std::string command = std::string("'") + FETCHWELL_DIGEST_TABLE_TOOL + "' '" +
                              servedFile.string() + "' '" + out.string() + "' 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    run.output += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

class DigestTableTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fetchwell-table-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(DigestTableTool, RefusesAMissingFile) {
  const ToolRun run = RunTool(folder_ / "absent.exe", folder_ / "table.cpp");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("absent.exe"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(folder_ / "table.cpp"));
}

TEST_F(DigestTableTool, RefusesAFileOfAnotherSize) {
  for (const uintmax_t size :
       {uintmax_t{0}, uintmax_t{1048576}, static_cast<uintmax_t>(TargetFileSize - 1),
        static_cast<uintmax_t>(TargetFileSize + 1)}) {
    const fs::path served = folder_ / "served.exe";
    std::ofstream(served, std::ios::trunc).close();
    fs::resize_file(served, size);  // sparse: no disk space taken
    const ToolRun run = RunTool(served, folder_ / "table.cpp");
    EXPECT_NE(run.exitCode, 0) << size;
    EXPECT_NE(run.output.find(std::to_string(size) + " bytes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::to_string(TargetFileSize)), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(folder_ / "table.cpp"));
  }
}

}  // namespace
}  // namespace fetchwell
