// What a worker sends: the exact Range header bytes of first, later and continued requests,
// over one kept-alive connection. One request asks for a run of consecutive blocks, so the
// mirror's line never waits a round trip between blocks.
#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

using WorkerRequests = EngineFixture;

std::string RangeLine(int64_t first, int64_t last) {
  return "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
}

// The runs tile the file from its first byte to its last, each starting on a block boundary;
// the first is four blocks long, later ones as long as the mirror's rate suggests.
TEST_F(WorkerRequests, RunsOfBlocksTileTheFileWithExactRangeHeaders) {
  TTestMirror& mirror = AddMirror();
  ASSERT_EQ(Run({mirror.Url()}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  std::vector<THttpRequestHead> gets;
  for (const auto& request : mirror.Requests()) {
    if (request.Method == "GET") gets.push_back(request);
  }
  ASSERT_GE(gets.size(), 2u);
  EXPECT_LT(gets.size(), static_cast<size_t>(kBlocks)) << "one request spans several blocks";
  EXPECT_NE(gets[0].Raw.find(RangeLine(0, 4 * kBlockSize - 1)), std::string::npos) << gets[0].Raw;
  int64_t next = 0;
  for (const auto& get : gets) {
    const std::string range = get.Header("Range").value_or("");
    const size_t dash = range.find('-');
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = std::stoll(range.substr(dash + 1));
    EXPECT_EQ(first, next) << range;
    EXPECT_EQ(first % kBlockSize, 0) << range;
    EXPECT_TRUE((last + 1) % kBlockSize == 0 || last == target_.FileSize - 1) << range;
    next = last + 1;
  }
  EXPECT_EQ(next, target_.FileSize);
  EXPECT_EQ(gets[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(gets[0].Header("Accept"), "text/html, */*");
  // One connection for the probe and every run: the worker goes on with the probe's.
  EXPECT_EQ(mirror.ConnectionCount(), 1);
}

TEST_F(WorkerRequests, ResponseCutShortIsContinuedFromTheFirstMissingByte) {
  TTestMirror& mirror = AddMirror({.CutAfterBytes = 30000});
  ASSERT_EQ(Run({mirror.Url()}).Outcome, TOutcome::Finished);
  ExpectCompleteFile();
  const std::vector<std::string> ranges = mirror.RangeHeaders();
  ASSERT_GE(ranges.size(), 10u);
  // The first run is blocks 1 to 4; each cut response is asked again from its first missing
  // byte to the run's end.
  for (size_t i = 0; i < 9; ++i)
    EXPECT_EQ(ranges[i], "bytes=" + std::to_string(30000 * i) + "-262143");
  EXPECT_EQ(ranges[9].rfind("bytes=262144-", 0), 0u) << ranges[9];
}

}  // namespace
}  // namespace fetchwell::test
