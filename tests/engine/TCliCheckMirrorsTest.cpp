// fetchwell-cli --check-mirrors over the whole built-in target (heavy): two good mirrors, one
// whose copy goes bad after some bytes, one with the wrong size and one that refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/CliRun.h"
#include "tests/engine/DemoInstallerFile.h"
#include "tests/support/TTestMirror.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// The demo installer is written by the environment that TCliResumeTest.cpp registers for this
// program.
TEST(CliCheckMirrors, AuditsEveryBlockOfEveryMirrorAtOnce) {
  const std::string served = DemoInstallerFile::Path();
  ASSERT_FALSE(served.empty());
  // From the middle of block 301 on, every block of this copy is wrong.
  const int64_t corruptFrom = 300 * BlockSize + 12345;
  std::vector<std::unique_ptr<TTestMirror>> mirrors;
  for (const TMirrorFaults& faults :
       {TMirrorFaults{}, TMirrorFaults{},
        TMirrorFaults{.CorruptRanges = {{corruptFrom, TargetFileSize - 1}}},
        TMirrorFaults{.WrongContentLength = true},
        TMirrorFaults{.Refuse = TRefuseMode::CloseListener}}) {
    mirrors.push_back(std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .FilePath = served, .Faults = faults}));
    mirrors.back()->Start();
  }
  std::vector<std::string> args = {"--check-mirrors"};
  for (const auto& mirror : mirrors) {
    args.push_back("--mirror");
    args.push_back(mirror->Url());
  }
  TScratchFolder sandbox;
  TCliRun run(sandbox, args);
  ASSERT_EQ(run.Wait(600s), 1) << run.Err();

  std::vector<std::string> lines;
  std::istringstream out(run.Out());
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << run.Out();
  for (int good : {0, 1}) {
    const std::string prefix = "ok " + mirrors[good]->Url() + " 705 blocks, ";
    EXPECT_EQ(lines[good].rfind(prefix, 0), 0u) << lines[good];
    EXPECT_NE(lines[good].find("/S"), std::string::npos) << "a speed follows: " << lines[good];
  }
  EXPECT_EQ(lines[2], "bad " + mirrors[2]->Url() +
                          " 405 of 705 blocks wrong: 301, 302, 303, 304, 305, 306, 307, 308, 309, "
                          "310, ...");
  EXPECT_EQ(lines[3], "bad " + mirrors[3]->Url() + " size " + std::to_string(TargetFileSize - 1) +
                          ", expected " + std::to_string(TargetFileSize));
  EXPECT_EQ(lines[4].rfind("bad " + mirrors[4]->Url() + " unreachable: ", 0), 0u) << lines[4];
  for (int read : {0, 1, 2})
    EXPECT_EQ(mirrors[read]->GetCount(), BlockCount) << "one request per block";
}

}  // namespace
}  // namespace fetchwell::test
