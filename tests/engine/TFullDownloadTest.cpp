// The built-in 705-block target, whole, from several nginx mirrors (moves 705 MB: heavy).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/engine/DemoInstallerFile.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TNginxMirror.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// Registers the environment that provides the built-in installer file the mirrors serve.
const auto* const kDemoInstaller = ::testing::AddGlobalTestEnvironment(new DemoInstallerFile);

TEST(FullDownload, BuiltInTargetFromSeveralMirrorsIsByteIdentical) {
  // Skips the test when the built-in target is not available.
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();
  std::vector<std::unique_ptr<TNginxMirror>> mirrors;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    // Three nginx mirrors serve the same installer file under the same URL path.
    mirrors.push_back(std::make_unique<TNginxMirror>(
        TNginxOptions{.ServedFile = DemoInstallerFile::Path(), .UrlPath = "/ef/ef_setup.exe"}));
    mirrors.back()->Start();
    urls.push_back(mirrors.back()->Url());
  }
  urls.push_back(urls.front());  // a repeated entry: two workers on one host

  TScratchFolder target;
  const std::string finalPath = target.File(std::string(TargetFileName));
  const std::string partialPath = finalPath + std::string(PartialSuffix);
  auto sink = std::make_shared<TRecordingSink>();
  // Default engine options, not the quick ones the other engine tests use.
  auto manager = StartManager(sink, partialPath, urls, TTarget::BuiltIn(), TEngineOptions{});
  const TDriveResult result = Drive(*manager, *sink, 600s);
  // The manager is stopped and joined before the mirrors go away, so no worker is left talking to
  // a closed server.
  manager->StopAndJoin();
  for (auto& mirror : mirrors)
    mirror->Stop();

  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  // A finished download leaves no file under the partial name.
  EXPECT_FALSE(FileExists(partialPath));
  struct stat info {};
  ASSERT_EQ(::stat(finalPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, TargetFileSize);
  // Byte-for-byte comparison with the file the mirrors served.
  EXPECT_TRUE(SameFileContents(finalPath, DemoInstallerFile::Path()));
}

}  // namespace
}  // namespace fetchwell::test
