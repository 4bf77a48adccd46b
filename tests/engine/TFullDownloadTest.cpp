// The built-in 705-block target, whole, from several nginx mirrors (moves 705 MB: heavy).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TNginxMirror.h"
#include "tools/DemoInstaller.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// The demo installer, written once per test run into a folder nginx's workers can read.
class DemoInstallerFile : public ::testing::Environment {
 public:
  void SetUp() override {
    sandbox_ = std::make_unique<TSandbox>();
    ::chmod(sandbox_->Path().c_str(), 0755);
    path_ = sandbox_->File("served.exe");
    WriteDemoInstaller(path_);
    ::chmod(path_.c_str(), 0644);
  }
  void TearDown() override { sandbox_.reset(); }
  static const std::string& Path() { return path_; }

 private:
  std::unique_ptr<TSandbox> sandbox_;
  static inline std::string path_;
};

const auto* const kDemoInstaller = ::testing::AddGlobalTestEnvironment(new DemoInstallerFile);

bool SameFileContents(const std::string& a, const std::string& b) {
  std::unique_ptr<FILE, int (*)(FILE*)> fa(std::fopen(a.c_str(), "rb"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> fb(std::fopen(b.c_str(), "rb"), &std::fclose);
  if (!fa || !fb) return false;
  std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
  while (true) {
    const size_t na = std::fread(bufferA.data(), 1, bufferA.size(), fa.get());
    const size_t nb = std::fread(bufferB.data(), 1, bufferB.size(), fb.get());
    if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), na) != 0) return false;
    if (na == 0) return true;
  }
}

TEST(FullDownload, BuiltInTargetFromSeveralMirrorsIsByteIdentical) {
  std::vector<std::unique_ptr<TNginxMirror>> mirrors;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    mirrors.push_back(std::make_unique<TNginxMirror>(
        TNginxOptions{.ServedFile = DemoInstallerFile::Path(), .UrlPath = "/ef/ef_setup.exe"}));
    mirrors.back()->Start();
    urls.push_back(mirrors.back()->Url());
  }
  urls.push_back(urls.front());  // a repeated entry: two workers on one host

  TSandbox target;
  const std::string finalPath = target.File(std::string(TargetFileName));
  const std::string partialPath = finalPath + std::string(PartialSuffix);
  auto sink = std::make_shared<TRecordingSink>();
  auto manager = StartManager(sink, partialPath, urls, TTarget::BuiltIn(), TEngineOptions{});
  const TDriveResult result = Drive(*manager, *sink, 600s);
  manager->StopAndJoin();
  for (auto& mirror : mirrors) mirror->Stop();

  ASSERT_EQ(result.Outcome, TOutcome::Finished) << result.Last.Detail;
  EXPECT_FALSE(FileExists(partialPath));
  struct stat info {};
  ASSERT_EQ(::stat(finalPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, TargetFileSize);
  EXPECT_TRUE(SameFileContents(finalPath, DemoInstallerFile::Path()));
}

}  // namespace
}  // namespace fetchwell::test
