// What a worker sends: the exact Range header bytes of first, second, last and continued
// requests, over one kept-alive connection.
#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using WorkerRequests = EngineFixture;

std::string RangeLine(int64_t first, int64_t last) {
  return "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
}

TEST_F(WorkerRequests, BlocksAreAskedLowestFirstWithExactRangeHeaders) {
  TTestMirror& mirror = AddMirror();
  ASSERT_EQ(Run({mirror.Url()}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  std::vector<THttpRequestHead> gets;
  for (const auto& request : mirror.Requests()) {
    if (request.Method == "GET") gets.push_back(request);
  }
  ASSERT_EQ(gets.size(), static_cast<size_t>(kBlocks));
  EXPECT_NE(gets[0].Raw.find(RangeLine(0, 65535)), std::string::npos) << gets[0].Raw;
  EXPECT_NE(gets[1].Raw.find(RangeLine(65536, 131071)), std::string::npos) << gets[1].Raw;
  EXPECT_NE(gets.back().Raw.find(RangeLine(target_.BlockStart(kBlocks), target_.FileSize - 1)),
            std::string::npos)
      << gets.back().Raw;
  EXPECT_EQ(gets[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(gets[0].Header("Accept"), "text/html, */*");
  // One connection for the probe and every block.
  EXPECT_EQ(mirror.ConnectionCount(), 2);  // the probe's client, then the worker's
}

TEST_F(WorkerRequests, ResponseCutShortIsContinuedFromTheFirstMissingByte) {
  TTestMirror& mirror = AddMirror({.CutAfterBytes = 30000});
  ASSERT_EQ(Run({mirror.Url()}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  const std::vector<std::string> ranges = mirror.RangeHeaders();
  ASSERT_GE(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], "bytes=0-65535");
  EXPECT_EQ(ranges[1], "bytes=30000-65535");
  EXPECT_EQ(ranges[2], "bytes=60000-65535");
  EXPECT_EQ(ranges[3], "bytes=65536-131071");
}

}  // namespace
}  // namespace fetchwell::test
