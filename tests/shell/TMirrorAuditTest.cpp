// The mirror audit against a set of test mirrors that each fail in their own way, audited
// together as a publisher would, with a small target so every block is read quickly.
#include "shell/TMirrorAudit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TMirrorFaults.h"
#include "tests/support/TTestMirror.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// Twenty blocks of 64 KiB, but the content is 1234 bytes short of 20 × 65536, so the last block
// holds only 64302 bytes and the audit must handle a short final block.
constexpr int64_t kBlockSize = 64 * 1024;
constexpr int32_t kBlocks = 20;

// The fixed seed makes every run serve the same bytes; each byte keeps only the low 8 bits of a
// 32-bit draw.
std::shared_ptr<const std::string> SomeBytes(int64_t size) {
  std::mt19937 random(11);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  return std::make_shared<const std::string>(std::move(bytes));
}

// One mirror of the list: the faults its test mirror is started with and the verdict reason
// expected for it.
struct TAuditCase {
  const char* Name;
  TMirrorFaults Faults;
  // What the verdict's reason must be, or start with when Prefix is set; "" for a good mirror.
  std::string Reason;
  bool Prefix = false;
};

class MirrorAuditFixture : public ::testing::Test {
 protected:
  // Every mirror shares one content buffer through the shared_ptr, and the target's digests come
  // from those same bytes with kBlockSize blocks, so a mirror without faults must pass.
  MirrorAuditFixture()
      : content_(SomeBytes(kBlocks * kBlockSize - 1234)),
        target_(TTarget::FromBytes("x.exe", *content_, kBlockSize)) {}
  // Stops each started mirror so that none outlives the test.
  ~MirrorAuditFixture() override {
    for (auto& mirror : mirrors_)
      mirror->Stop();
  }
  // Each mirror serves the same path with its own faults and is started before returning, so its
  // Url() can be used at once.
  TTestMirror& AddMirror(const TMirrorFaults& faults) {
    mirrors_.push_back(std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .Content = content_, .Faults = faults}));
    mirrors_.back()->Start();
    return *mirrors_.back();
  }
  // Timeouts are long enough for a healthy local mirror; the 10 ms tick makes the progress
  // callback fire during a short run.
  static TAuditOptions Options(int32_t mostAtOnce = 16) {
    return {
        .ConnectTimeout = 5s, .SilenceTimeout = 5s, .MostAtOnce = mostAtOnce, .TickInterval = 10ms};
  }

  std::shared_ptr<const std::string> content_;
  TTarget target_;
  std::vector<std::unique_ptr<TTestMirror>> mirrors_;
};

class MirrorAudit : public MirrorAuditFixture, public ::testing::WithParamInterface<int32_t> {};

// Expected reason for a mirror that reports one byte too few, e.g. 1309486 gives "size 1309485,
// expected 1309486".
std::string Sizes(int64_t size) {
  return "size " + std::to_string(size - 1) + ", expected " + std::to_string(size);
}

// Every kind of mirror in one list: each gets its own verdict, in list order, whether the
// mirrors are audited all at once or a few at a time.
TEST_P(MirrorAudit, JudgesEachMirrorOnItsOwn) {
  // Block numbers in reasons count from 1: BlockRanges({2, 19}) corrupts zero-based blocks 2 and
  // 19, reported as "3, 20", and a long list stops after ten numbers with "...".
  const std::vector<TAuditCase> cases = {
      {"Good", {}, ""},
      {"AlsoGood", {}, ""},
      {"CorruptAfterSomeBlocks",
       {.CorruptEveryResponse = true, .FailAfterGets = 3},
       "17 of 20 blocks wrong: 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, ..."},
      {"TwoBadBlocks",
       {.CorruptRanges = BlockRanges({2, kBlocks - 1}, kBlockSize)},
       "2 of 20 blocks wrong: 3, 20"},
      {"WrongSize", {.WrongContentLength = true}, Sizes(kBlocks * kBlockSize - 1234)},
      {"Refusing", {.Refuse = TRefuseMode::CloseListener}, "unreachable: ", true},
      {"Missing", {.NotFound = true}, "HTTP 404"},
      {"CutMidway",
       {.CutAfterBytes = 100, .FailAfterGets = 5},
       "stopped at block 6: the reply ended after 100 of 65536 bytes"},
      {"IgnoresRanges", {.IgnoreRange = true}, "stopped at block 1: ", true},
  };
  std::vector<std::string> urls;
  for (const TAuditCase& c : cases)
    urls.push_back(AddMirror(c.Faults).Url());
  urls.push_back(urls[0]);  // a repeated URL is audited once

  // GetParam() limits how many mirrors are audited at the same time.
  TMirrorAudit audit(urls, target_, Options(GetParam()));
  TAuditProgress last;
  int ticks = 0;
  // Each tick is checked against the one before, and the last tick is kept for the totals checked
  // below.
  const std::vector<TMirrorVerdict> verdicts = audit.Run([&](const TAuditProgress& progress) {
    EXPECT_GE(progress.Bytes, last.Bytes) << "progress never goes back";
    last = progress;
    ++ticks;
  });

  // The repeated URL yields no verdict of its own, so there is one verdict per case.
  ASSERT_EQ(verdicts.size(), cases.size());
  int64_t blockBytes = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TMirrorVerdict& verdict = verdicts[i];
    EXPECT_EQ(verdict.Url, urls[i]);
    EXPECT_EQ(verdict.Good, cases[i].Reason.empty());
    if (cases[i].Prefix) {
      // rfind(prefix, 0) == 0 is a starts-with test, used where the reason ends with text from the
      // system or the connection.
      EXPECT_EQ(verdict.Reason.rfind(cases[i].Reason, 0), 0u) << verdict.Reason;
    } else {
      EXPECT_EQ(verdict.Reason, cases[i].Reason);
    }
    // Summed over every mirror, good or bad, to compare with the bytes the last tick reports.
    blockBytes += verdict.BlockBytes;
  }
  EXPECT_EQ(verdicts[0].BlocksChecked, kBlocks);
  // The good mirror's block bytes equal the whole content, short last block included.
  EXPECT_EQ(verdicts[0].BlockBytes, static_cast<int64_t>(content_->size()));
  // The first mirror backs both urls[0] and the repeated URL, so a single HEAD request shows that
  // the duplicate was skipped.
  EXPECT_EQ(mirrors_[0]->HeadCount(), 1) << "the repeated URL was audited twice";
  EXPECT_GE(ticks, 1);
  EXPECT_EQ(last.Mirrors, static_cast<int32_t>(cases.size()));
  EXPECT_EQ(last.MirrorsDone, last.Mirrors);
  EXPECT_EQ(last.Bytes, blockBytes) << "the last tick counts every block byte";
}

// 16 audits all nine mirrors at once, 2 a few at a time, and 1 one after another; the verdicts
// must not depend on this.
INSTANTIATE_TEST_SUITE_P(AtOnce, MirrorAudit, ::testing::Values(16, 2, 1), [](const auto& info) {
  return "MostAtOnce" + std::to_string(info.param);
});

// A mirror that falls silent mid-block stops the audit of that mirror only, with the block.
TEST_F(MirrorAuditFixture, SilentMirrorStopsAtItsBlock) {
  const std::string good = AddMirror({}).Url();
  const std::string silent = AddMirror({.StallAfterBytes = 10, .FailAfterGets = 2}).Url();
  TAuditOptions options = Options();
  // A short silence timeout keeps the wait for the stalled mirror to about a second.
  options.SilenceTimeout = 1s;
  // The silent mirror is listed first, so its verdict comes first even if the good mirror finishes
  // earlier.
  const auto verdicts = TMirrorAudit({silent, good}, target_, options).Run();
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_FALSE(verdicts[0].Good);
  EXPECT_EQ(verdicts[0].Reason.rfind("stopped at block 3: ", 0), 0u) << verdicts[0].Reason;
  EXPECT_TRUE(verdicts[1].Good) << verdicts[1].Reason;
}

TEST(VerdictLine, SaysOkWithBlocksAndSpeedOrBadWithTheReason) {
  TMirrorVerdict good{.Url = "http://a/x",
                      .Good = true,
                      .Reason = "",
                      .BlocksChecked = 705,
                      .BlockBytes = 3 * 1024 * 1024,
                      .BlockTime = std::chrono::milliseconds(2000)};
  // 3 MiB in 2 s gives 1.50 with MB counted as 1024 × 1024 bytes; the second argument supplies the
  // decimal separator.
  EXPECT_EQ(VerdictLine(good, ","), "ok http://a/x 705 blocks, 1,50 MB/S");
  TMirrorVerdict bad{.Url = "http://b/x", .Good = false, .Reason = "HTTP 404"};
  EXPECT_EQ(VerdictLine(bad, "."), "bad http://b/x HTTP 404");
}

}  // namespace
}  // namespace fetchwell::test
