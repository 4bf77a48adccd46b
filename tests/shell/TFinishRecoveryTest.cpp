// Finishing and its recovery: every state a stop or a power loss may leave is either finished
// by the next start, resumed from blocks that are really there, or started afresh; a block
// whose data is wrong is never trusted, and a file that is not ours is never changed.
#include "shell/TFinishRecovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/TPartialFile.h"
#include "tests/shell/TRecordingDisk.h"
#include "tests/support/TSandbox.h"

namespace fetchwell {
namespace {

constexpr int64_t kBlockSize = 1000;

// Five blocks of 1000 bytes and a short sixth one, distinct bytes everywhere.
std::string Content() {
  std::string bytes(5321, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 977 * 7 + 3) & 0xFF);
  return bytes;
}

class FinishRecoveryTest : public test::TSandbox {
 protected:
  std::string Block(int32_t blockNo) const {
    return content_.substr(static_cast<size_t>(target_.BlockStart(blockNo)),
                           static_cast<size_t>(target_.BlockLength(blockNo)));
  }
  // A partial file's bytes: the blocks whose map character is "2" hold their data, unless
  // listed in `zeroed`; the others are zero.
  std::string Layout(const std::string& map, const std::vector<int32_t>& zeroed = {}) const {
    std::string data(content_.size(), '\0');
    for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
      const bool zero = std::find(zeroed.begin(), zeroed.end(), blockNo) != zeroed.end();
      if (map[blockNo - 1] == '2' && !zero) {
        data.replace(static_cast<size_t>(target_.BlockStart(blockNo)), Block(blockNo).size(),
                     Block(blockNo));
      }
    }
    return data + '\0' + map + ZeroPad(5, target_.BlockCount + 24) + ZeroPad(19, content_.size());
  }
  TMemoryStream Stream(int32_t blockNo) const {
    TMemoryStream stream;
    const std::string bytes = Block(blockNo);
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    return stream;
  }
  void Materialize(const test::TRecordingDisk::TFiles& files) {
    std::filesystem::remove(final_);
    std::filesystem::remove(partial_);
    for (const auto& [path, bytes] : files)
      WriteAll(path, bytes);
  }
  std::string Map(const std::string& path) const {
    return ReadAt(path, static_cast<int64_t>(content_.size()) + 1, target_.BlockCount);
  }

  // What the next start of either front end does with a state, and what it must never do: call
  // our own file wrong, lose a finished file, or trust a "2" over data that is not there.
  // Returns how many blocks it keeps.
  int32_t ExpectNextStartIsSafe(bool mustBeFinished) {
    const std::string& finalPath = final_;
    const std::string& partialPath = partial_;
    const TTarget& target = target_;
    const std::string& content = content_;
    const TTargetCheck settled = SettleTarget(finalPath, target);
    EXPECT_NE(settled.State, TTargetState::Wrong) << settled.Problem;
    if (settled.State == TTargetState::Complete) {
      EXPECT_EQ(ReadAll(finalPath), content) << "a wrong file passed as finished";
      EXPECT_FALSE(Exists(partialPath));
      return target.BlockCount;
    }
    EXPECT_FALSE(mustBeFinished) << "a finish that had synced its last step was lost";
    if (!Exists(partialPath)) return 0;  // a fresh start
    TPartialFile partial(partialPath, target);
    try {
      partial.OpenPartialFile();
    } catch (const TPartialFileError& error) {
      ADD_FAILURE() << "the download could not resume: " << error.what();
      return 0;
    }
    const std::string map = partial.StatusMap();
    const std::string bytes = ReadAll(partialPath);
    for (int32_t blockNo = 1; blockNo <= target.BlockCount; ++blockNo) {
      if (map[blockNo - 1] != '2') continue;
      const size_t start = static_cast<size_t>(target.BlockStart(blockNo));
      const size_t length = static_cast<size_t>(target.BlockLength(blockNo));
      EXPECT_EQ(bytes.substr(start, length), content.substr(start, length))
          << "block " << blockNo << " is trusted over wrong data";
    }
    return partial.StoredCount();
  }

  // Blocks whose "2", written in the first `steps` steps of the log, a sync made durable:
  // progress that no later state may lose.
  int32_t DurablyStored(const std::vector<test::TDiskStep>& log, size_t steps) const {
    std::set<int32_t> durable;
    std::vector<std::pair<int, int32_t>> written;  // inode, block
    for (size_t i = 0; i < steps; ++i) {
      const test::TDiskStep& step = log[i];
      if (step.What == test::TDiskStep::Write && step.Bytes == "2") {
        written.emplace_back(step.Inode, static_cast<int32_t>(step.Offset - target_.FileSize));
      } else if (step.What == test::TDiskStep::Sync) {
        for (const auto& [inode, blockNo] : written) {
          if (inode == step.Inode) durable.insert(blockNo);
        }
      }
    }
    return static_cast<int32_t>(durable.size());
  }

  const std::string content_ = Content();
  const TTarget target_ = TTarget::FromBytes("small.bin", content_, kBlockSize);
  const std::string final_ = Path("small.bin");
  const std::string partial_ = final_ + ".sl";
};

// For every point of a recorded run, every state a power loss may leave there is built on
// disk and started from: no block is trusted over wrong data, none made durable is lost, and
// a finish whose last sync was done stays finished. The runs cover a download from nothing, a
// resumed one, and the recoveries themselves (which may be interrupted too).
TEST_F(FinishRecoveryTest, EveryStateAPowerLossMayLeaveIsSafeToStartFrom) {
  const auto download = [&](test::TRecordingDisk& disk, const std::vector<int32_t>& order,
                            size_t commitEvery) {
    TPartialFile partial(partial_, target_, disk.Opener());
    partial.OpenPartialFile();
    size_t written = 0;
    for (const int32_t blockNo : order) {
      partial.StoreBlock(Stream(blockNo), target_.BlockStart(blockNo), blockNo);
      if (++written % commitEvery == 0) partial.CommitStored();
    }
    ASSERT_TRUE(partial.FinishFile().Ok);
  };
  const auto recover = [&](test::TRecordingDisk& disk) {
    const TFinishFiles files{disk.Opener(),
                             [&disk](const std::string& path) { return disk.RegularSize(path); }};
    RecoverInterruptedFinish(final_, target_, files);
  };
  struct Run {
    const char* name;
    test::TRecordingDisk::TFiles before;
    std::function<void(test::TRecordingDisk&)> run;
    bool finishes;
  };
  const std::vector<Run> runs = {
      {"from nothing, two blocks a batch",
       {},
       [&](auto& disk) {
         download(disk, {3, 1, 6, 2, 5, 4}, 2);
       },
       true},
      {"from nothing, finishing with a batch open",
       {},
       [&](auto& disk) {
         download(disk, {1, 2, 3, 4, 5, 6}, 4);
       },
       true},
      {"resumed with blocks 1 and 5 stored",
       {{partial_, Layout("200020")}},
       [&](auto& disk) {
         download(disk, {6, 2, 3, 4}, 3);
       },
       true},
      {"leftover at the final name", {{final_, Layout("222222")}}, recover, true},
      {"partial file with every block stored", {{partial_, Layout("222222")}}, recover, true},
      {"partial file whose map lies about block 4",
       {{partial_, Layout("222222", {4})}},
       recover,
       false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    test::TRecordingDisk disk(r.before);
    r.run(disk);
    const size_t steps = disk.Log().size();
    ASSERT_GT(steps, 0u);
    for (size_t cut = 0; cut <= steps; ++cut) {
      const std::vector<test::TRecordingDisk::TFiles> states = disk.StatesAfter(cut);
      const int32_t durable = DurablyStored(disk.Log(), cut);
      for (size_t s = 0; s < states.size(); ++s) {
        SCOPED_TRACE("after step " + std::to_string(cut) + " of " + std::to_string(steps) +
                     ", state " + std::to_string(s));
        Materialize(states[s]);
        EXPECT_GE(ExpectNextStartIsSafe(r.finishes && cut == steps), durable)
            << "blocks made durable were lost";
        if (HasFailure()) return;  // one broken state says enough
      }
    }
  }
}

// The recording itself: writes go out before their "2", and the cut only after the rename
// was made durable, whatever the batches.
TEST_F(FinishRecoveryTest, TheRecordedOrderSyncsDataBeforeStatusAndRenameBeforeCut) {
  test::TRecordingDisk disk;
  TPartialFile partial(partial_, target_, disk.Opener());
  partial.OpenPartialFile();
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo)
    partial.StoreBlock(Stream(blockNo), target_.BlockStart(blockNo), blockNo);
  ASSERT_TRUE(partial.FinishFile().Ok);
  std::string kinds;
  for (const test::TDiskStep& step : disk.Log()) {
    const bool status = step.What == test::TDiskStep::Write && step.Bytes == "2";
    kinds += status ? "2" : std::string(1, "CWcSFRr"[step.What]);
  }
  // Create, size, trailer, folder sync; six blocks; sync; six "2"s; sync; rename; folder
  // sync; cut; sync; folder sync.
  EXPECT_EQ(kinds, "CcWFWWWWWWS222222SRFcSF");
}

// The states a stop between the steps of a finish leaves, as real files, and what the next
// start makes of them.
TEST_F(FinishRecoveryTest, EachFinishingStateIsFinishedOrLeftAlone) {
  struct Case {
    const char* name;
    std::string partialBytes;  // empty: no file
    std::string finalBytes;
    TTargetState state;
    bool recovered;
    std::string partialAfter;  // "same", "gone", or the map it must hold
    std::string finalAfter;    // "same", "gone", "content"
  };
  const std::string stray = "someone else's file";
  const std::vector<Case> cases = {
      {"nothing there", "", "", TTargetState::Absent, false, "gone", "gone"},
      {"a download under way", Layout("220000"), "", TTargetState::Absent, false, "same", "gone"},
      {"every block stored, not finished", Layout("222222"), "", TTargetState::Complete, true,
       "gone", "content"},
      {"every block stored, block 2 bad", Layout("222222", {2}), "", TTargetState::Absent, false,
       "202222", "gone"},
      {"renamed, not cut", "", Layout("222222"), TTargetState::Complete, true, "gone", "content"},
      {"renamed, not cut, beside a fresh partial file", Layout("000000"), Layout("222222"),
       TTargetState::Complete, true, "same", "content"},
      {"finished", "", content_, TTargetState::Complete, false, "gone", "same"},
      {"trailer at the final name, block 5 bad", "", Layout("222222", {5}), TTargetState::Wrong,
       false, "gone", "same"},
      {"trailer at the final name, blocks missing", "", Layout("222000"), TTargetState::Wrong,
       false, "gone", "same"},
      {"trailer of another size at the final name", "",
       Layout("222222").substr(0, 5333) + ZeroPad(19, 1234), TTargetState::Wrong, false, "gone",
       "same"},
      {"a stray file at the final name", "", stray, TTargetState::Wrong, false, "gone", "same"},
      {"finished, block 1 damaged", "", std::string(1000, 'x') + content_.substr(1000),
       TTargetState::Wrong, false, "gone", "same"},
      {"a stray file beside a complete partial file", Layout("222222"), stray, TTargetState::Wrong,
       false, "same", "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Materialize({});
    if (!c.partialBytes.empty()) WriteAll(partial_, c.partialBytes);
    if (!c.finalBytes.empty()) WriteAll(final_, c.finalBytes);
    const TTargetCheck check = SettleTarget(final_, target_);
    EXPECT_EQ(check.State, c.state) << check.Problem;
    EXPECT_EQ(check.Recovered, c.recovered);
    if (c.state == TTargetState::Wrong) {
      EXPECT_NE(check.Problem.find(final_), std::string::npos) << check.Problem;
    }
    if (c.partialAfter == "gone") {
      EXPECT_FALSE(Exists(partial_));
    } else if (c.partialAfter == "same") {
      EXPECT_EQ(ReadAll(partial_), c.partialBytes);
    } else {
      EXPECT_EQ(Map(partial_), c.partialAfter);
    }
    if (c.finalAfter == "gone") {
      EXPECT_FALSE(Exists(final_));
    } else if (c.finalAfter == "same") {
      EXPECT_EQ(ReadAll(final_), c.finalBytes) << "a file that is not ours was changed";
    } else {
      EXPECT_EQ(ReadAll(final_), content_);
    }
  }
}

TEST_F(FinishRecoveryTest, WhatIsWrongWithAFileAtTheFinalNameIsSaid) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* problem;
  };
  const std::string elsewhere = Path("elsewhere.bin");
  const std::vector<Case> cases = {
      {"too short", [&] { WriteAll(final_, "abc"); }, "is 3 bytes long, not 5321"},
      {"one damaged block",
       [&] {
         std::string bytes = content_;
         bytes[3500] ^= 1;
         WriteAll(final_, bytes);
       },
       "block 4 does not match the digest table"},
      {"all damaged", [&] { WriteAll(final_, std::string(5321, '\0')); },
       "blocks 1, 2, 3, 4, 5 and 1 more do not match"},
      {"a link to the right file",
       [&] {
         WriteAll(elsewhere, content_);
         ASSERT_EQ(::symlink(elsewhere.c_str(), final_.c_str()), 0);
       },
       "symbolic link"},
      {"a folder", [&] { std::filesystem::create_directory(final_); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(final_);
    c.make();
    const TTargetCheck check = SettleTarget(final_, target_);
    EXPECT_EQ(check.State, TTargetState::Wrong);
    EXPECT_NE(check.Problem.find(final_), std::string::npos) << check.Problem;
    EXPECT_NE(check.Problem.find(c.problem), std::string::npos) << check.Problem;
  }
  std::filesystem::remove_all(final_);
  EXPECT_EQ(ReadAll(elsewhere), content_);
}

}  // namespace
}  // namespace fetchwell
