// fetchwell-cli killed with SIGKILL at random moments and started again, several times, over
// the whole built-in target from nginx mirrors: the last run ends byte-identical (heavy).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/engine/CliRun.h"
#include "tests/engine/DemoInstallerFile.h"
#include "tests/support/TNginxMirror.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

const auto* const kDemoInstaller = ::testing::AddGlobalTestEnvironment(new DemoInstallerFile);

// Blocks marked stored in the partial file's status map; -1 without a readable map. Reads
// past the file's lock, so it also watches a download that is running.
int64_t StoredBlocks(const std::string& partialPath) {
  std::ifstream file(partialPath, std::ios::binary);
  std::string map(static_cast<size_t>(BlockCount), '\0');
  if (!file.seekg(TargetFileSize + 1) || !file.read(map.data(), BlockCount)) return -1;
  return std::count(map.begin(), map.end(), '2');
}

TEST(CliResume, KilledAtRandomMomentsAndResumedEndsByteIdentical) {
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();
  std::vector<std::unique_ptr<TNginxMirror>> mirrors;
  std::vector<std::string> args = {"--quiet"};
  for (int i = 0; i < 3; ++i) {
    // Slow enough that a kill lands mid-download.
    mirrors.push_back(std::make_unique<TNginxMirror>(TNginxOptions{
        .ServedFile = DemoInstallerFile::Path(), .UrlPath = "/ef/ef.exe", .LimitRate = 12000000}));
    mirrors.back()->Start();
  }
  for (int entry = 0; entry < 12; ++entry) {
    args.push_back("--mirror");
    args.push_back(mirrors[static_cast<size_t>(entry) % mirrors.size()]->Url());
  }
  TScratchFolder sandbox;
  const std::string folder = sandbox.File("target");
  args.push_back(folder);
  const std::string finalPath = folder + "/" + std::string(TargetFileName);
  const std::string partialPath = finalPath + std::string(PartialSuffix);

  // Each kill lands at a random point of the download's progress rather than after a random
  // time, so it still lands mid-download however fast the engine and the machine are.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> killAfterBlocks(10, 190);
  int64_t storedBefore = 0;
  int kills = 0;
  for (int round = 0; round < 3; ++round) {
    TCliRun run(sandbox, args);
    const int64_t killAt = storedBefore + killAfterBlocks(random);
    ASSERT_TRUE(
        WaitFor([&] { return StoredBlocks(partialPath) >= killAt || FileExists(finalPath); }, 60s));
    run.Signal(SIGKILL);
    const int code = run.Wait(10s);
    if (code == 0) break;  // finished before the kill landed
    ASSERT_EQ(code, -1 - SIGKILL);
    ++kills;
    const int64_t stored = StoredBlocks(partialPath);
    EXPECT_GE(stored, storedBefore) << "stored blocks are never lost";
    storedBefore = stored;
  }
  if (!FileExists(finalPath)) {
    TCliRun last(sandbox, args);
    ASSERT_EQ(last.Wait(120s), 0) << last.Err();
    EXPECT_EQ(last.Out(), finalPath + "\n");
  }
  for (auto& mirror : mirrors)
    mirror->Stop();
  EXPECT_GE(kills, 2) << "the mirrors were too fast for the kills to land mid-download";
  EXPECT_FALSE(FileExists(partialPath));
  EXPECT_TRUE(SameFileContents(finalPath, DemoInstallerFile::Path()));
}

// The finished file, and the leftover of a finish broken off between its rename and its cut
// (the final name with the trailer still behind the data), are done without any mirror: the
// leftover is cut in place.
TEST(CliFinished, AVerifiedFileOrAnInterruptedFinishIsDoneOffline) {
  // The gap byte, every block stored, the trailer length and the size text.
  std::string trailer(1, '\0');
  trailer.append(static_cast<size_t>(BlockCount), '2');
  trailer.append("00729").append("0000000000739053359");
  for (const bool withTrailer : {false, true}) {
    SCOPED_TRACE(withTrailer ? "leftover with its trailer" : "finished file");
    TScratchFolder sandbox;
    const std::string folder = sandbox.File("target");
    const std::string finalPath = folder + "/" + std::string(TargetFileName);
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(DemoInstallerFile::Path(), finalPath);
    if (withTrailer) {
      std::ofstream(finalPath, std::ios::binary | std::ios::app) << trailer;
    }
    // Nothing listens there: a request would fail the run.
    TCliRun run(sandbox, {"--quiet", "--mirror", "http://127.0.0.1:9/ef/ef.exe", folder});
    ASSERT_EQ(run.Wait(120s), 0) << run.Err();
    EXPECT_EQ(run.Out(), finalPath + "\n");
    EXPECT_FALSE(FileExists(finalPath + std::string(PartialSuffix)));
    EXPECT_TRUE(SameFileContents(finalPath, DemoInstallerFile::Path()));
  }
}

}  // namespace
}  // namespace fetchwell::test
