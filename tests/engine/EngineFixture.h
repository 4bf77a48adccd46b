// A small target served by test mirrors on 127.0.0.1, a sandbox for the partial file, and a
// manager that is always stopped and joined at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TTestMirror.h"

namespace fetchwell::test {

class EngineFixture : public ::testing::Test {
 public:
  static constexpr int64_t kBlockSize = 64 * 1024;
  static constexpr int32_t kBlocks = 20;

  // Every block of every response comes with one byte flipped, however many blocks one
  // response spans.
  static TMirrorFaults EveryBlockCorrupt() {
    std::vector<int64_t> blocks;
    for (int64_t block = 0; block < kBlocks; ++block)
      blocks.push_back(block);
    return {.CorruptRanges = BlockRanges(blocks, kBlockSize)};
  }

 protected:
  EngineFixture()
      : content_(PseudoRandomBytes(kBlocks * kBlockSize - 1234)),
        target_(TTarget::FromBytes("x.exe", *content_, kBlockSize)) {}

  void TearDown() override {
    if (manager_) manager_->StopAndJoin();
    for (auto& mirror : mirrors_)
      mirror->Stop();
  }

  TTestMirror& AddMirror(TMirrorFaults faults = {}) {
    mirrors_.push_back(std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .Content = content_, .Faults = faults}));
    mirrors_.back()->Start();
    return *mirrors_.back();
  }
  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    for (const auto& mirror : mirrors_)
      urls.push_back(mirror->Url());
    return urls;
  }
  std::string PartialPath() const { return sandbox_.File("x.exe.sl"); }
  std::string FinalPath() const { return sandbox_.File("x.exe"); }

  void StartDownload(std::vector<std::string> urls, TEngineOptions options = QuickOptions()) {
    sink_ = std::make_shared<TRecordingSink>();
    manager_ = StartManager(sink_, PartialPath(), std::move(urls), target_, options);
  }
  TDriveResult Run(std::vector<std::string> urls, const std::function<void()>& onReady = {},
                   TEngineOptions options = QuickOptions(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    StartDownload(std::move(urls), options);
    return Drive(*manager_, *sink_, timeout, onReady);
  }
  // Ends this download's threads, so a next run in the same test can open the file.
  void StopDownload() {
    if (manager_) manager_->StopAndJoin();
    manager_.reset();
  }

  void ExpectCompleteFile() const {
    EXPECT_FALSE(FileExists(PartialPath()));
    const std::string bytes = ReadWholeFile(FinalPath());
    EXPECT_EQ(bytes.size(), content_->size());
    EXPECT_TRUE(bytes == *content_) << "the finished file differs from the served one";
  }

  TScratchFolder sandbox_;
  std::shared_ptr<const std::string> content_;
  TTarget target_;
  std::vector<std::unique_ptr<TTestMirror>> mirrors_;
  std::shared_ptr<TRecordingSink> sink_;
  std::shared_ptr<TDownloadManager> manager_;
};

}  // namespace fetchwell::test
