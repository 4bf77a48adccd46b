// The save thread on its own: block hand-out, the received counter, verification and storing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "engine/TSaveThread.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TFileSizeLimit.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

class SaveThread : public ::testing::Test {
 protected:
  static constexpr int64_t kBlockSize = 1000;

  SaveThread()
      : content_(PseudoRandomBytes(4700)),
        target_(TTarget::FromBytes("t.bin", *content_, kBlockSize)),
        pool_(std::make_shared<TPatchsManager>(4)),
        sink_(std::make_shared<TRecordingSink>()) {}

  void TearDown() override {
    if (saver_) {
      saver_->Terminate();
      saver_->Join();
    }
  }

  std::string PartialPath() const { return sandbox_.File("t.bin.sl"); }
  void Open() { saver_ = std::make_shared<TSaveThread>(sink_, PartialPath(), target_, pool_); }
  // Takes a slot and has the save thread assign it a block.
  int32_t AssignedSlot() {
    const int32_t index = pool_->AcquireSlot();
    saver_->AssignBlock(pool_->Slot(index));
    return index;
  }
  // Fills the slot with its block's served bytes (or fewer, or with one byte flipped).
  void Fill(int32_t index, int64_t cut = 0, bool flip = false) {
    TPatchRec& slot = pool_->Slot(index);
    std::string bytes = content_->substr(static_cast<size_t>(slot.StartPos),
                                         static_cast<size_t>(slot.EndPos - slot.StartPos + 1));
    bytes.resize(bytes.size() - static_cast<size_t>(cut));
    if (flip) bytes[0] = static_cast<char>(bytes[0] ^ 0xFF);
    slot.Stream.SetPosition(0);
    slot.Stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    slot.Stream.SetSize(slot.Stream.Position());
  }
  // Every slot back in the pool. Probes by taking the free ones (InUse is the pool's, read only
  // under its lock); nothing else takes slots in these tests.
  bool AllSlotsFree() {
    std::vector<int32_t> taken;
    for (int32_t index = pool_->AcquireSlot(); index >= 0; index = pool_->AcquireSlot()) {
      taken.push_back(index);
    }
    for (int32_t index : taken)
      pool_->ReleaseSlot(index);
    return static_cast<int32_t>(taken.size()) == pool_->Count();
  }
  bool WaitAllSlotsFree() {
    return WaitFor([&] { return AllSlotsFree(); }, 5s);
  }
  bool WaitStatus(int32_t blockNo, char status) {
    return WaitFor([&] { return saver_->BlockStatus(blockNo) == status; }, 5s);
  }
  void StoreEveryBlockWithoutFinishing() {
    TPartialFile file(PartialPath(), target_);
    file.OpenPartialFile();
    for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
      TMemoryStream stream;
      stream.Write(content_->data() + target_.BlockStart(blockNo), target_.BlockLength(blockNo));
      file.StoreBlock(stream, target_.BlockStart(blockNo), blockNo);
    }
    file.CommitStored();
  }

  TScratchFolder sandbox_;
  std::shared_ptr<const std::string> content_;
  TTarget target_;
  std::shared_ptr<TPatchsManager> pool_;
  std::shared_ptr<TRecordingSink> sink_;
  std::shared_ptr<TSaveThread> saver_;
};

TEST_F(SaveThread, AssignBlockHandsOutTheLowestMissingBlockSizedOneShort) {
  Open();
  TPatchRec& first = pool_->Slot(AssignedSlot());
  EXPECT_EQ(first.BlockNo, 1);
  EXPECT_EQ(first.StartPos, 0);
  EXPECT_EQ(first.EndPos, 999);
  EXPECT_EQ(first.Stream.Size(), 999);
  EXPECT_EQ(first.Stream.Position(), 0);
  EXPECT_EQ(saver_->StatusMap(), "10000");

  saver_->SetBlockStatus(2, '2');
  saver_->SetBlockStatus(3, '2');
  saver_->SetBlockStatus(4, '2');
  TPatchRec& last = pool_->Slot(AssignedSlot());
  EXPECT_EQ(last.BlockNo, 5);
  EXPECT_EQ(last.StartPos, 4000);
  EXPECT_EQ(last.EndPos, 4699);
  EXPECT_EQ(last.Stream.Size(), 699);
}

TEST_F(SaveThread, NoMissingBlockGivesMinusOneThenMinusTwoAndPostsAdjustOnce) {
  Open();
  saver_->SetBlockStatus(1, '1');
  for (int32_t blockNo = 2; blockNo <= 5; ++blockNo)
    saver_->SetBlockStatus(blockNo, '2');
  TPatchRec& slot = pool_->Slot(pool_->AcquireSlot());
  saver_->AssignBlock(slot);
  EXPECT_EQ(slot.StartPos, -1);
  saver_->AssignBlock(slot);
  EXPECT_EQ(slot.StartPos, -1);
  saver_->SetBlockStatus(1, '2');
  saver_->AssignBlock(slot);
  EXPECT_EQ(slot.StartPos, -2);
  EXPECT_EQ(sink_->Count(WM_ADJUSTURL), 1);
}

// Five blocks, two workers: a run holds the blocks after its first for its worker alone, a
// second worker starts after them, and a block is claimed only by the run that holds it.
TEST_F(SaveThread, RunsHoldTheirBlocksForTheirWorkerAlone) {
  Open();
  const auto never = [](int32_t, int32_t) { return 0; };
  TPatchRec& a = pool_->Slot(pool_->AcquireSlot());
  EXPECT_EQ(saver_->AssignBlock(a, 0, 3, never), 3);
  EXPECT_EQ(a.BlockNo, 1);
  EXPECT_EQ(saver_->StatusMap(), "10000");
  EXPECT_EQ(saver_->HeldCount(0), 2);

  TPatchRec& b = pool_->Slot(pool_->AcquireSlot());
  EXPECT_EQ(saver_->AssignBlock(b, 1, 3, never), 5);
  EXPECT_EQ(b.BlockNo, 4);

  TPatchRec& next = pool_->Slot(pool_->AcquireSlot());
  EXPECT_FALSE(saver_->ClaimHeld(1, 2, next)) << "block 2 is worker 0's";
  ASSERT_TRUE(saver_->ClaimHeld(0, 2, next));
  EXPECT_EQ(next.BlockNo, 2);
  EXPECT_EQ(next.StartPos, 1000);
  EXPECT_EQ(saver_->StatusMap(), "11010");

  // AssignBlock never hands out a held block either.
  TPatchRec& single = pool_->Slot(pool_->AcquireSlot());
  saver_->AssignBlock(single);
  EXPECT_EQ(single.StartPos, -1);

  saver_->ReleaseHeld(0);
  saver_->AssignBlock(single);
  EXPECT_EQ(single.BlockNo, 3);
}

// When every missing block is held, a worker takes the share the owner gives up: the tail of
// its run, never the owner's block in flight.
TEST_F(SaveThread, AnIdleWorkerTakesTheTailOfTheRunThatGivesUpMost) {
  Open();
  TPatchRec& owner = pool_->Slot(pool_->AcquireSlot());
  ASSERT_EQ(saver_->AssignBlock(owner, 0, 5, nullptr), 5);
  EXPECT_EQ(saver_->HeldCount(0), 4);

  TPatchRec& thief = pool_->Slot(pool_->AcquireSlot());
  const auto none = [](int32_t, int32_t) { return 0; };
  EXPECT_EQ(saver_->AssignBlock(thief, 1, 5, none), 0);
  EXPECT_EQ(thief.StartPos, -1);
  EXPECT_EQ(sink_->Count(WM_ADJUSTURL), 1) << "the end game begins when nothing is free";

  int32_t askedOwner = -1;
  int32_t askedHeld = -1;
  const auto half = [&](int32_t who, int32_t held) {
    askedOwner = who;
    askedHeld = held;
    return held / 2;
  };
  EXPECT_EQ(saver_->AssignBlock(thief, 1, 5, half), 5);
  EXPECT_EQ(askedOwner, 0);
  EXPECT_EQ(askedHeld, 4);
  EXPECT_EQ(thief.BlockNo, 4);
  EXPECT_EQ(saver_->HeldCount(0), 2);
  EXPECT_EQ(saver_->HeldCount(1), 1);
  TPatchRec& next = pool_->Slot(pool_->AcquireSlot());
  EXPECT_FALSE(saver_->ClaimHeld(0, 4, next));
  EXPECT_TRUE(saver_->ClaimHeld(0, 2, next));
  EXPECT_EQ(sink_->Count(WM_ADJUSTURL), 1);
}

// The received counter: stored blocks plus the most bytes held of each block in transit, so
// it never reaches the target's size before every block is stored and drops back when a
// block is given back.
TEST_F(SaveThread, ReceivedCountsStoredAndInTransitBytesAndArrivedOnlyGrows) {
  Open();
  TPatchRec& slot = pool_->Slot(AssignedSlot());  // block 1
  saver_->NoteBlockBytes(1, 400);
  saver_->NoteBlockBytes(1, 300);  // a second request with fewer bytes adds nothing
  saver_->CountArrived(400);
  saver_->CountArrived(300);
  EXPECT_EQ(saver_->GetReceived(), 400);
  saver_->NoteBlockBytes(2, 500);  // not in transit: ignored
  EXPECT_EQ(saver_->GetReceived(), 400);

  saver_->SetBlockStatus(1, '0');  // rejected
  EXPECT_EQ(saver_->GetReceived(), 0);
  EXPECT_EQ(saver_->Arrived(), 700);

  for (int32_t blockNo = 1; blockNo <= 4; ++blockNo)
    saver_->SetBlockStatus(blockNo, '2');
  saver_->SetBlockStatus(5, '1');
  saver_->NoteBlockBytes(5, 700);
  EXPECT_EQ(saver_->GetReceived(), target_.FileSize - 1);
  saver_->SetBlockStatus(1, '0');
  EXPECT_EQ(saver_->GetReceived(), target_.FileSize - kBlockSize);
  saver_->SetBlockStatus(1, '2');
  saver_->SetBlockStatus(5, '2');
  EXPECT_EQ(saver_->GetReceived(), target_.FileSize) << "every block stored";
  (void)slot;
}

TEST_F(SaveThread, VerdictsDecideEachHandedInSlot) {
  Open();
  saver_->Start();
  const int32_t good = AssignedSlot();     // block 1
  const int32_t corrupt = AssignedSlot();  // block 2
  const int32_t cut = AssignedSlot();      // block 3
  Fill(good);
  Fill(corrupt, 0, true);
  Fill(cut, 300);
  saver_->QueueFinished(corrupt);
  saver_->QueueFinished(cut);
  saver_->QueueFinished(good);
  ASSERT_TRUE(WaitStatus(1, '2'));
  EXPECT_EQ(saver_->StatusMap(), "20000");
  // Every slot went back to the pool, and the failed blocks are handed out again, lowest first.
  EXPECT_TRUE(WaitAllSlotsFree());
  EXPECT_EQ(pool_->Slot(AssignedSlot()).BlockNo, 2);
}

TEST_F(SaveThread, SameBlockHandedInTwiceIsStoredOnce) {
  Open();
  saver_->Start();
  const int32_t index = AssignedSlot();
  Fill(index);
  saver_->QueueFinished(index);
  ASSERT_TRUE(WaitStatus(1, '2'));
  ASSERT_TRUE(WaitAllSlotsFree());
  // A stale second hand-in of the same block: dropped unverified, slot released.
  ASSERT_EQ(pool_->AcquireSlot(), index);
  Fill(index, 0, true);
  saver_->QueueFinished(index);
  EXPECT_TRUE(WaitAllSlotsFree());
  EXPECT_EQ(saver_->StatusMap(), "20000");
}

TEST_F(SaveThread, LastStoreFinishesTheFileAndPostsOnce) {
  Open();
  saver_->Start();
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    const int32_t index = AssignedSlot();
    Fill(index);
    saver_->QueueFinished(index);
    ASSERT_TRUE(WaitAllSlotsFree());
  }
  ASSERT_TRUE(WaitFor([&] { return sink_->Count(WM_DOWNLOADFINISH) == 1; }, 5s));
  EXPECT_FALSE(FileExists(PartialPath()));
  EXPECT_EQ(ReadWholeFile(sandbox_.File("t.bin")), *content_);
  EXPECT_EQ(sink_->All().back().Detail, sandbox_.File("t.bin"));
}

TEST_F(SaveThread, FileStoredWholeBeforeFinishingIsCompletedAtOnce) {
  StoreEveryBlockWithoutFinishing();
  Open();
  EXPECT_EQ(saver_->GetReceived(), target_.FileSize);
  saver_->Start();
  ASSERT_TRUE(WaitFor([&] { return sink_->Count(WM_DOWNLOADFINISH) == 1; }, 5s));
  EXPECT_EQ(ReadWholeFile(sandbox_.File("t.bin")), *content_);
}

TEST_F(SaveThread, FinishingOverAnExistingFileReportsTheReason) {
  StoreEveryBlockWithoutFinishing();
  const std::string finalPath = sandbox_.File("t.bin");
  { std::ofstream(finalPath) << "someone else's"; }
  Open();
  saver_->Start();
  ASSERT_TRUE(WaitFor([&] { return sink_->Count(WM_DOWNLOADERROR) == 1; }, 5s));
  const TPosted error = sink_->All().back();
  EXPECT_EQ(error.WParam, deFinish);
  EXPECT_FALSE(error.Detail.empty());
  EXPECT_EQ(sink_->Count(WM_DOWNLOADFINISH), 0);
  EXPECT_EQ(ReadWholeFile(finalPath), "someone else's");
}

// Verified blocks are written on a thread of their own; a write that fails there must still
// leave the block missing, in memory and on disk, and give its slot back.
TEST_F(SaveThread, FailedWriteOfAVerifiedBlockLeavesItMissing) {
  Open();
  saver_->Start();
  {
    test::TFileSizeLimit limit(static_cast<rlim_t>(kBlockSize / 2));
    const int32_t index = AssignedSlot();  // block 1
    Fill(index);
    saver_->QueueFinished(index);
    ASSERT_TRUE(WaitStatus(1, '0'));
    ASSERT_TRUE(WaitAllSlotsFree());
  }
  EXPECT_EQ(pool_->Slot(AssignedSlot()).BlockNo, 1) << "handed out again, lowest first";
  const std::string file = ReadWholeFile(PartialPath());
  EXPECT_EQ(file.substr(static_cast<size_t>(target_.FileSize) + 1, 5), "00000");
}

TEST_F(SaveThread, StoreFailingAgainAndAgainStopsWithTheFileAndReason) {
  Open();
  saver_->Start();
  {
    test::TFileSizeLimit limit(static_cast<rlim_t>(kBlockSize / 2));
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int32_t index = AssignedSlot();
      Fill(index);
      saver_->QueueFinished(index);
      ASSERT_TRUE(WaitAllSlotsFree());
    }
    ASSERT_TRUE(WaitFor([&] { return sink_->Count(WM_DOWNLOADERROR) == 1; }, 5s));
  }
  const TPosted error = sink_->All().back();
  EXPECT_EQ(error.WParam, deStore);
  EXPECT_NE(error.Detail.find(PartialPath()), std::string::npos) << error.Detail;
  EXPECT_TRUE(saver_->Done());
  EXPECT_EQ(saver_->StatusMap().find('2'), std::string::npos);
  EXPECT_TRUE(FileExists(PartialPath()));
}

// The "2" of a written block reaches the disk with the sync of its batch: at once when a stop
// asks for it (Exit, a signal), when a pause asks for it, and when the thread is stopped.
TEST_F(SaveThread, EveryOrderlyStopLeavesTheWrittenBlocksMarkedStoredOnDisk) {
  struct Case {
    const char* name;
    std::function<void(TSaveThread&)> stop;
  };
  const std::vector<Case> cases = {
      {"commit asked and waited for",
       [](TSaveThread& saver) { EXPECT_TRUE(saver.CommitNow(30s)); }},
      {"commit asked by a pause", [](TSaveThread& saver) { saver.RequestCommit(); }},
      {"thread stopped",
       [](TSaveThread& saver) {
         saver.Terminate();
         saver.Join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(PartialPath());
    Open();
    saver_->Start();
    for (int i = 0; i < 2; ++i) {
      const int32_t index = AssignedSlot();  // blocks 1 and 2
      Fill(index);
      saver_->QueueFinished(index);
    }
    ASSERT_TRUE(WaitStatus(1, '2') && WaitStatus(2, '2'));
    c.stop(*saver_);
    const auto onDisk = [&] {
      return ReadWholeFile(PartialPath()).substr(static_cast<size_t>(target_.FileSize) + 1, 5);
    };
    EXPECT_TRUE(WaitFor([&] { return onDisk() == "22000"; }, 10s)) << onDisk();
    saver_->Terminate();
    saver_->Join();
    saver_.reset();
  }
}

// A partial file that is removed, replaced, or loses its folder while the download runs is
// noticed within seconds, and the download stops with a message naming it.
TEST_F(SaveThread, APartialFileThatLeavesItsNameStopsTheDownload) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& path)> change;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string&, const std::string& path) { ::unlink(path.c_str()); },
       "it was removed"},
      {"replaced",
       [](const std::string& folder, const std::string& path) {
         ::rename(path.c_str(), (folder + "/moved").c_str());
         std::ofstream(path) << "another file";
       },
       "another file took its name"},
      {"folder removed",
       [](const std::string& folder, const std::string&) { std::filesystem::remove_all(folder); },
       "its folder is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = sandbox_.File(std::string("in-") + c.name);
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/t.bin.sl";
    auto sink = std::make_shared<TRecordingSink>();
    auto saver = std::make_shared<TSaveThread>(sink, path, target_, pool_);
    saver->Start();
    c.change(folder, path);
    EXPECT_TRUE(WaitFor([&] { return sink->Count(WM_DOWNLOADERROR) == 1; }, 30s));
    if (sink->Count(WM_DOWNLOADERROR) == 1) {
      const TPosted error = sink->All().back();
      EXPECT_EQ(error.WParam, deFileGone);
      EXPECT_NE(error.Detail.find(path), std::string::npos) << error.Detail;
      EXPECT_NE(error.Detail.find(c.why), std::string::npos) << error.Detail;
    }
    EXPECT_TRUE(saver->Done());
    saver->Terminate();
    saver->Join();
  }
}

}  // namespace
}  // namespace fetchwell::test
