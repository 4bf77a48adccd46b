/*
 * Starts nginx against a 300000-byte file written by the fixture and checks it over one reused
 * libcurl handle. The tests cover HEAD size, ranges, 416, 404, keep-alive, folder serving, cleanup
 * after Stop, limit_rate and a missing program.
 */
#include "tests/support/TNginxMirror.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TCurlProbe.h"
#include "tests/support/TSandbox.h"

namespace fetchwell::test {
namespace {

// gtest takes ownership of the environment; the variable only makes the registration run before
// main.
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new TCurlEnvironment);

// A served file of known bytes in a folder of its own.
class TestNginxMirror : public TSandbox {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300000; ++i)
      content_.push_back(static_cast<char>(i * 7 + i / 251));
    std::ofstream(file(), std::ios::binary) << content_;
  }
  std::string file() const { return Path("x.exe"); }

  std::string content_;
  TCurlProbe curl_;
};

TEST_F(TestNginxMirror, ServesHeadRangesAnd416) {
  TNginxMirror nginx({.ServedFile = file()});
  nginx.Start();
  EXPECT_EQ(curl_.Fetch(nginx.Url(), {.Head = true}).ContentLength, 300000);
  TCurlReply middle = curl_.Fetch(nginx.Url(), {.Range = "100000-199999"});
  EXPECT_EQ(middle.Status, 206);
  EXPECT_EQ(middle.Body, content_.substr(100000, 100000));
  // The HEAD above left its connection open on the same handle, so this request opens none.
  EXPECT_EQ(middle.NewConnections, 0);  // keep-alive
  EXPECT_EQ(curl_.Fetch(nginx.Url(), {.Range = "299990-"}).Body, content_.substr(299990));
  // 300000 is one past the last byte.
  EXPECT_EQ(curl_.Fetch(nginx.Url(), {.Range = "300000-"}).Status, 416);
  EXPECT_EQ(curl_.Fetch(nginx.Url("/ef/other.exe")).Status, 404);
}

TEST_F(TestNginxMirror, ServesAFolderAndStopsForGood) {
  TNginxMirror nginx({.ServedFolder = Dir(), .UrlPath = "/files/"});
  nginx.Start();
  const std::string url = nginx.Url("/files/x.exe");
  EXPECT_EQ(curl_.Fetch(url, {.Range = "0-9"}).Body, content_.substr(0, 10));
  const std::string configFolder = nginx.Folder();
  EXPECT_TRUE(std::filesystem::exists(configFolder + "/nginx.conf"));

  nginx.Stop();
  TCurlProbe fresh;
  // A fresh handle has no connection left over, so this shows that nothing listens any more.
  EXPECT_EQ(fresh.Fetch(url, {.TimeoutMs = 2000}).Code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(std::filesystem::exists(configFolder));
}

TEST_F(TestNginxMirror, ThrottlesWithLimitRate) {
  TNginxMirror nginx({.ServedFile = file(), .LimitRate = 200000});
  nginx.Start();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(curl_.Fetch(nginx.Url()).Body, content_);
  // 300000 bytes at 200000 B/s take about a second and a half.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
}

TEST(TestNginxMirrorStart, ReportsAMissingProgram) {
  TNginxMirror nginx({.ServedFile = "/dev/null", .NginxPath = "/nonexistent/nginx"});
  // Either posix_spawn fails at once, or the child exits and all three attempts fail; both end in
  // std::runtime_error.
  EXPECT_THROW(nginx.Start(), std::runtime_error);
}

}  // namespace
}  // namespace fetchwell::test
