/*
 * Tests the partial file that holds a download on disk. It holds the target's data, one zero gap
 * byte, a status map with one character per block ('0' missing, '2' stored), a five-digit trailer
 * length and a nineteen-digit file size. OpenPartialFile either creates that layout fresh or
 * reopens an existing file and counts its stored blocks. StoreBlock writes a block's data at once,
 * while CommitStored later puts its '2' on disk, and FinishFile cuts the file to the target size
 * and renames it without ".sl". The tests write byte-exact files, lower the file size limit so
 * writes fail at chosen offsets, and check that refused or failed steps leave the file unchanged
 * and unlocked.
 */
#include "engine/TPartialFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/DemoTarget.h"
#include "tests/support/TSandbox.h"

namespace fetchwell {
namespace {

// Five blocks of 1000 bytes and a short sixth one of 321.
TTarget SmallTarget() {
  TTarget target;
  target.FileSize = 5321;
  target.BlockSize = 1000;
  target.BlockCount = 6;
  target.FileName = "small.bin";
  return target;
}

// Distinct bytes per block, so a block written at a wrong offset shows.
TMemoryStream BlockBytes(const TTarget& target, int32_t blockNo) {
  TMemoryStream stream;
  const int64_t length = target.BlockLength(blockNo);
  for (int64_t i = 0; i < length; ++i) {
    // Block 2 starts 74, 85, 96 and so on; the cast keeps only the low byte, so the pattern wraps
    // past 255.
    const auto byte = static_cast<uint8_t>(blockNo * 37 + i * 11);
    stream.Write(&byte, 1);
  }
  return stream;
}

// Views a memory stream's whole contents as a string, whatever its position.
std::string Bytes(const TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Data()),
                     static_cast<size_t>(stream.Size()));
}

// The byte-exact file a small target's partial file is with the given map and data.
std::string SmallLayout(const std::string& map, const std::string& data = std::string(5321, '\0')) {
  // Data, the gap byte, the map, then "00030" (6 map characters plus 24) and the size 5321 in
  // nineteen digits: 5321 + 1 + 6 + 5 + 19 = 5352 bytes in all. The map must be six characters
  // long for the length text to hold.
  return data + '\0' + map + "00030" + "0000000000000005321";
}

TEST(ZeroPadTest, FillsToTheWidthAndLeavesLongerTextsAlone) {
  struct Case {
    uint8_t width;
    int64_t value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{19, 739053359, "0000000000739053359"},
                                         {5, 729, "00729"},
                                         {5, 123456, "123456"},
                                         {5, 12345, "12345"},
                                         {3, 0, "000"},
                                         {0, 7, "7"},
                                         {4, -5, "00-5"}}) {
    // ZeroPad pads the decimal text on the left, so a negative value gets zeros before its sign,
    // as in "00-5"; width 0 or a text already that long is left as it is.
    EXPECT_EQ(ZeroPad(c.width, c.value), c.text) << int(c.width) << ", " << c.value;
  }
}

// Makes writes at or past limit fail with EFBIG for as long as it lives: a disk that fills up
// at a chosen offset.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would otherwise end the process at the first write past the limit; with the signal
    // ignored, the write fails with EFBIG instead.
    savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the hard limit stays as saved, so the destructor can raise
    // the soft limit back.
    const rlimit lowered{limit, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Puts back the saved limit and signal handler when the scope ends.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
};

class PartialFileTest : public test::TSandbox {
 protected:
  // A closed partial file of the small target holding the given map (and zero data).
  void MakeSmallFile(const std::string& map) { WriteAll(path_, SmallLayout(map)); }

  const TTarget target_ = SmallTarget();
  const std::string path_ = Path("small.bin.sl");
};

TEST_F(PartialFileTest, AFreshFileIsTheExactLayout) {
  TPartialFile partial(path_, target_);
  partial.OpenPartialFile();
  EXPECT_TRUE(partial.IsOpen());
  // A fresh file has every block missing.
  EXPECT_EQ(partial.StatusMap(), "000000");
  // The trailer length is the 6 map characters plus the 24 of the length and size texts.
  EXPECT_EQ(partial.TrailerLength(), 30);
  EXPECT_EQ(partial.StoredCount(), 0);
  EXPECT_EQ(partial.Received(), 0);
  EXPECT_EQ(ReadAll(path_), SmallLayout("000000"));
}

TEST_F(PartialFileTest, ReopeningCountsTheStoredBlocks) {
  struct Case {
    const char* map;
    int32_t stored;
    int64_t received;
  };
  for (const Case& c : std::vector<Case>{
           {"000000", 0, 0}, {"200002", 2, 1000 + 321}, {"000020", 1, 1000}, {"222222", 6, 5321}}) {
    MakeSmallFile(c.map);
    TPartialFile partial(path_, target_);
    partial.OpenPartialFile();
    EXPECT_EQ(partial.StatusMap(), c.map);
    EXPECT_EQ(partial.StoredCount(), c.stored) << c.map;
    EXPECT_EQ(partial.Received(), c.received) << c.map;
    EXPECT_EQ(partial.TrailerLength(), 30);
    // Reopening only reads: the bytes stay as they were written.
    EXPECT_EQ(ReadAll(path_), SmallLayout(c.map)) << "opening changed the file";
  }
}

// Also a file too short for a size text: what a power loss leaves of a creation whose name
// was durable before its bytes.
TEST_F(PartialFileTest, AnInvalidSizeTextIsReplacedByAFreshFile) {
  std::vector<std::string> files;
  for (const std::string& sizeText :
       std::vector<std::string>{"0000000000000005320", "000000000000000532x", std::string(19, '\0'),
                                std::string(19, ' ')}) {
    std::string bytes = SmallLayout("220000");
    // Only the last 19 bytes change: the size is off by one, not a number, all NULs or all spaces.
    bytes.replace(bytes.size() - 19, 19, sizeText);
    bytes.insert(0, "head");  // a wrong length too: only the size text decides here
    files.push_back(bytes);
  }
  // An empty file and the last 18 bytes of a valid one are both too short to hold the size text.
  files.push_back("");
  files.push_back(SmallLayout("220000").substr(5352 - 18));
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes.size());
    WriteAll(path_, bytes);
    TPartialFile partial(path_, target_);
    partial.OpenPartialFile();
    EXPECT_EQ(partial.StoredCount(), 0);
    EXPECT_EQ(partial.Received(), 0);
    EXPECT_EQ(partial.StatusMap(), "000000");
    // Each of these files is replaced by a fresh one with the exact layout.
    EXPECT_EQ(ReadAll(path_), SmallLayout("000000"));
  }
}

// A trailer that does not describe this target is refused and the file left as it is.
TEST_F(PartialFileTest, DamagedTrailersAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* reason;
  };
  const std::string valid = SmallLayout("200000");
  // 5352 - 24 = 5328, the first byte of "00030", right after the map at 5322 to 5327.
  const size_t lengthField = valid.size() - 24;
  // The map starts after the 5321 data bytes and the gap byte.
  const size_t mapStart = 5322;
  const auto withAt = [&](size_t offset, const std::string& text) {
    std::string bytes = valid;
    bytes.replace(offset, text.size(), text);
    return bytes;
  };
  // Every case keeps a valid size text, so the file is checked and refused rather than replaced.
  // "only a size text" is those 19 bytes alone, where 18 bytes would be replaced as in the test
  // above.
  const std::vector<Case> cases = {
      {"length field 00031", [&] { return withAt(lengthField, "00031"); },
       "trailer length field reads \"00031\", not \"00030\""},
      {"length field not a number", [&] { return withAt(lengthField, "0x01e"); },
       "trailer length field reads \"0x01e\""},
      {"length field with a space", [&] { return withAt(lengthField, " 0030"); },
       "trailer length field reads \" 0030\""},
      {"map holds 1", [&] { return withAt(mapStart + 2, "1"); },
       "status map holds \"1\" for block 3"},
      {"map holds x", [&] { return withAt(mapStart + 5, "x"); },
       "status map holds \"x\" for block 6"},
      {"map holds a NUL", [&] { return withAt(mapStart, std::string(1, '\0')); },
       "status map holds \"\\x00\" for block 1"},
      {"one byte short", [&] { return valid.substr(1); }, "5351 bytes long, not the 5352 bytes"},
      {"one byte long", [&] { return "x" + valid; }, "5353 bytes long, not the 5352 bytes"},
      {"only a size text", [&] { return valid.substr(valid.size() - 19); },
       "19 bytes long, not the 5352 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    WriteAll(path_, bytes);
    TPartialFile partial(path_, target_);
    try {
      partial.OpenPartialFile();
      ADD_FAILURE() << "a damaged trailer was trusted";
    } catch (const TPartialFileError& error) {
      // The reason names what was wrong, and what() carries the path as well.
      EXPECT_NE(error.Reason().find(c.reason), std::string::npos) << error.Reason();
      EXPECT_EQ(error.Path(), path_);
      EXPECT_NE(std::string(error.what()).find(path_), std::string::npos) << error.what();
    }
    EXPECT_FALSE(partial.IsOpen());
    EXPECT_EQ(partial.StoredCount(), 0);
    EXPECT_EQ(partial.Received(), 0);
    EXPECT_EQ(ReadAll(path_), bytes) << "a refused file was changed";
    // The refused open let go of its lock, so the file can be opened again at once.
    EXPECT_NO_THROW(TFileStream(path_, TFileMode::OpenExisting)) << "the lock was kept";
  }
}

TEST_F(PartialFileTest, ASecondOpenOfALockedFileIsRefused) {
  TPartialFile first(path_, target_);
  first.OpenPartialFile();
  TPartialFile second(path_, target_);
  try {
    second.OpenPartialFile();
    FAIL() << "a locked partial file was opened twice";
  } catch (const TPartialFileError& error) {
    EXPECT_NE(error.Reason().find("in use by another download"), std::string::npos)
        << error.Reason();
  }
  EXPECT_FALSE(second.IsOpen());
  // The first holder keeps working after the refusal.
  EXPECT_NO_THROW(first.StoreBlock(BlockBytes(target_, 1), 0, 1));
  EXPECT_NO_THROW(first.CommitStored());
  // 5322 is the map's offset, so a stored block 1 shows as the map's first character.
  EXPECT_EQ(ReadAt(path_, 5322, 6), "200000");
}

// A link at the partial name is never followed (its target is never truncated or created),
// and nothing but a regular file is opened.
TEST_F(PartialFileTest, NamesThatAreNotRegularFilesAreRefusedAndLeftAlone) {
  const std::string elsewhere = Path("elsewhere.bin");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [&] {
         WriteAll(elsewhere, "precious");
         ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
       },
       "symbolic link"},
      {"a dangling link",
       [&] {
         // The link's target is removed, so the link points at nothing.
         std::filesystem::remove(elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
       },
       "symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(path_); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    c.make();
    struct stat before {};
    // lstat looks at the name itself, not where a link leads, so the check below sees whether the
    // link or node was replaced.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    TPartialFile partial(path_, target_);
    try {
      partial.OpenPartialFile();
      ADD_FAILURE() << "opened";
    } catch (const TPartialFileError& error) {
      EXPECT_NE(std::string(error.what()).find(path_), std::string::npos) << error.what();
      EXPECT_NE(error.Reason().find(c.reason), std::string::npos) << error.Reason();
    }
    EXPECT_FALSE(partial.IsOpen());
    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // The same inode and mode mean the name was neither replaced nor turned into a regular file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  // An open that followed the dangling link and created its target would have made this file.
  EXPECT_FALSE(Exists(elsewhere)) << "a dangling link's target was created";
  std::filesystem::remove_all(path_);
  // A fresh link to a file with content, checked after the refused open to show it was not
  // truncated.
  WriteAll(elsewhere, "precious");
  ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
  TPartialFile partial(path_, target_);
  EXPECT_THROW(partial.OpenPartialFile(), TPartialFileError);
  EXPECT_EQ(ReadAll(elsewhere), "precious");
}

TEST_F(PartialFileTest, AFileInAMissingFolderIsReportedAndNotCreated) {
  const std::string path = Path("no-such-folder/small.bin.sl");
  TPartialFile partial(path, target_);
  try {
    partial.OpenPartialFile();
    FAIL() << "opened a file in a missing folder";
  } catch (const TPartialFileError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
    // "No such file" is the system's text for the missing folder.
    EXPECT_NE(error.Reason().find("No such file"), std::string::npos) << error.Reason();
  }
  EXPECT_FALSE(Exists(path));
}

// The data goes out at once; the "2"s only with the commit that syncs it first.
TEST_F(PartialFileTest, StoreBlockWritesTheWholeStreamAndTheCommitItsStatus) {
  TPartialFile partial(path_, target_);
  partial.OpenPartialFile();
  TMemoryStream block2 = BlockBytes(target_, 2);
  // The position is at the end, yet the whole stream is written.
  block2.SetPosition(block2.Size());  // written whole whatever its position
  partial.StoreBlock(block2, 1000, 2);
  TMemoryStream block6 = BlockBytes(target_, 6);
  // Block 6 is the short one: 321 bytes at offset 5000.
  partial.StoreBlock(block6, 5000, 6);

  std::string data(5321, '\0');
  data.replace(1000, 1000, Bytes(block2));
  data.replace(5000, 321, Bytes(block6));
  // The data is on disk before any commit, but the map there still reads all zeros.
  EXPECT_EQ(ReadAll(path_), SmallLayout("000000", data));
  // The in-memory map, count and received bytes already include both blocks: 1000 + 321 = 1321.
  EXPECT_EQ(partial.StatusMap(), "020002");
  EXPECT_EQ(partial.StoredCount(), 2);
  EXPECT_EQ(partial.Received(), 1321);
  // Both blocks wait for a commit to put their '2's on disk.
  EXPECT_EQ(partial.PendingCount(), 2);
  EXPECT_EQ(partial.PendingBytes(), 1321);

  partial.CommitStored();
  EXPECT_EQ(ReadAll(path_), SmallLayout("020002", data));
  EXPECT_EQ(partial.PendingCount(), 0);
  EXPECT_EQ(partial.PendingBytes(), 0);

  partial.StoreBlock(block2, 1000, 2);  // the same block again changes no count
  EXPECT_EQ(partial.StoredCount(), 2);
}

TEST_F(PartialFileTest, ABlockThatDoesNotFitIsRefusedWithoutWriting) {
  TPartialFile partial(path_, target_);
  partial.OpenPartialFile();
  const std::string before = ReadAll(path_);
  struct Case {
    const char* name;
    int64_t length;
    int64_t startPos;
    int32_t blockNo;
  };
  // "into the gap byte" writes 322 bytes from offset 5000, which reach offset 5321, one past the
  // data, where the gap byte lies.
  for (const Case& c : std::vector<Case>{{"block 0", 1000, 0, 0},
                                         {"block 7", 10, 5000, 7},
                                         {"negative offset", 1000, -1, 1},
                                         {"into the gap byte", 322, 5000, 6}}) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    stream.SetSize(c.length);
    EXPECT_THROW(partial.StoreBlock(stream, c.startPos, c.blockNo), TPartialFileError);
  }
  // Every refusal came before any write.
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(partial.StoredCount(), 0);
}

TEST_F(PartialFileTest, AFileThatCannotBeSizedIsReportedAndLeavesNothingBehind) {
  TPartialFile partial(path_, target_);
  {
    // 4096 is below the 5352 bytes the file needs, so claiming its space fails.
    FileSizeLimit limit(4096);
    try {
      partial.OpenPartialFile();
      FAIL() << "a file was created without its space";
    } catch (const TPartialFileError& error) {
      EXPECT_NE(error.Reason().find("cannot claim 5351 bytes"), std::string::npos)
          << error.Reason();
    }
  }
  EXPECT_FALSE(partial.IsOpen());
  EXPECT_FALSE(Exists(path_)) << "a half-made file would block every later start";
  // With the limit gone, the same object opens and creates the file normally.
  EXPECT_NO_THROW(partial.OpenPartialFile());
  EXPECT_EQ(ReadAll(path_), SmallLayout("000000"));
}

// The disk fills up during a store step: the error is reported, and the status byte on disk
// says "stored" only when the data went in first.
TEST_F(PartialFileTest, AFailedStoreStepLeavesTheBlockMissing) {
  struct Case {
    const char* name;
    rlim_t limit;
    int32_t blockNo;
    bool dataWritten;  // only the status byte is refused, at the commit
  };
  // "data cut short": block 6 spans 5000 to 5320, so its write starts below the 5100 limit and
  // fails partway. "data refused": block 5 starts right at the 4000 limit. "status refused": block
  // 2 ends at 1999, but its status byte at 5323 lies past 5300.
  for (const Case& c : std::vector<Case>{{"data cut short", 5100, 6, false},
                                         {"data refused", 4000, 5, false},
                                         {"status refused", 5300, 2, true}}) {
    SCOPED_TRACE(c.name);
    MakeSmallFile("000000");
    TPartialFile partial(path_, target_);
    partial.OpenPartialFile();
    const TMemoryStream block = BlockBytes(target_, c.blockNo);
    {
      FileSizeLimit limit(c.limit);
      if (c.dataWritten) {
        partial.StoreBlock(block, target_.BlockStart(c.blockNo), c.blockNo);
        // The data went in, so only the commit's status write fails.
        EXPECT_THROW(partial.CommitStored(), TPartialFileError);
        EXPECT_EQ(partial.PendingCount(), 1) << "a failed commit keeps its blocks waiting";
      } else {
        EXPECT_THROW(partial.StoreBlock(block, target_.BlockStart(c.blockNo), c.blockNo),
                     TPartialFileError);
        EXPECT_EQ(partial.StatusMap(), "000000");
        EXPECT_EQ(partial.StoredCount(), 0);
      }
    }
    // Whatever step failed, the status byte on disk still says the block is missing.
    EXPECT_EQ(ReadAt(path_, 5322, 6), "000000");
    partial.StoreBlock(block, target_.BlockStart(c.blockNo), c.blockNo);  // room again
    partial.CommitStored();
    EXPECT_EQ(partial.StoredCount(), 1);
    // Block n's status byte is at 5322 + n - 1.
    EXPECT_EQ(ReadAt(path_, 5322 + c.blockNo - 1, 1), "2");
  }
}

// Blocks of whole pages take the direct path and a short last block splits into a direct
// part and a cached tail: on disk every byte must still be where the block says, and the
// status bytes written after the data.
TEST_F(PartialFileTest, BlocksStoredThroughTheDirectPathReadBackExactly) {
  // A page here is the alignment that direct writes need.
  constexpr int64_t kPage = TFileStream::kDirectAlignment;
  TTarget target;
  target.BlockSize = 2 * kPage;
  // Blocks 1 to 3 are two pages each, and block 4 is one page and 123 bytes.
  target.FileSize = 3 * target.BlockSize + kPage + 123;  // last block: one page and 123 bytes
  target.BlockCount = 4;
  target.FileName = "paged.bin";
  const std::string path = Path("paged.bin.sl");
  // Skips where the sandbox folder cannot open files for direct I/O.
  if (!TFileStream(Path("probe.bin"), TFileMode::CreateReplacing).HasDirectDescriptor()) {
    GTEST_SKIP() << "the file system of " << Dir() << " has no O_DIRECT (tmpfs?): set TMPDIR "
                 << "to a folder on a disk file system to run this test";
  }
  TPartialFile partial(path, target);
  partial.OpenPartialFile();

  std::string data(static_cast<size_t>(target.FileSize), '\0');
  // Stored out of order, with block 2 left out so the map shows a gap.
  for (const int32_t blockNo : {4, 1, 3}) {
    const TMemoryStream block = BlockBytes(target, blockNo);
    partial.StoreBlock(block, target.BlockStart(blockNo), blockNo);
    data.replace(static_cast<size_t>(target.BlockStart(blockNo)), Bytes(block).size(),
                 Bytes(block));
  }
  partial.CommitStored();
  // The length text is the 4 map characters plus 24, which gives 28.
  const std::string trailer = ZeroPad(5, target.BlockCount + 24) + ZeroPad(19, target.FileSize);
  EXPECT_EQ(ReadAll(path), data + '\0' + "2022" + trailer);
  // Every byte but block 2's two pages.
  EXPECT_EQ(partial.Received(), target.FileSize - target.BlockSize);

  partial.StoreBlock(BlockBytes(target, 2), target.BlockStart(2), 2);
  // Block 2 was only stored, never committed, yet FinishFile still finishes because every block is
  // now stored.
  const TFinishOutcome outcome = partial.FinishFile();
  ASSERT_TRUE(outcome.Ok) << outcome.Error;
  std::string whole;
  for (int32_t blockNo = 1; blockNo <= target.BlockCount; ++blockNo)
    whole += Bytes(BlockBytes(target, blockNo));
  // The finished file is exactly the blocks in order, with the gap byte and trailer cut off.
  EXPECT_EQ(ReadAll(outcome.FinalPath), whole);
}

class FinishFileTest : public PartialFileTest {
 protected:
  // Stores every block of the small target into a fresh file at path and returns the data.
  std::string StoreEverything(TPartialFile& partial) {
    // Opens the file and stores all six blocks without a commit, returning the bytes they hold in
    // order.
    partial.OpenPartialFile();
    std::string data;
    for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
      const TMemoryStream block = BlockBytes(target_, blockNo);
      partial.StoreBlock(block, target_.BlockStart(blockNo), blockNo);
      data += Bytes(block);
    }
    return data;
  }
};

TEST_F(FinishFileTest, CutsToTheTargetSizeAndDropsOnlyTheFinalSuffix) {
  // Folder names that hold ".sl" show that only the suffix at the end of the file name is removed.
  for (const std::string folder : {"plain", "a.sl.d", "x.sl"}) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directory(Path(folder));
    const std::string partialPath = Path(folder + "/small.bin.sl");
    const std::string finalPath = Path(folder + "/small.bin");
    TPartialFile partial(partialPath, target_);
    // The final path is known before the file is opened.
    EXPECT_EQ(partial.FinalPath(), finalPath);
    const std::string data = StoreEverything(partial);

    const TFinishOutcome outcome = partial.FinishFile();
    EXPECT_TRUE(outcome.Ok) << outcome.Error;
    EXPECT_EQ(outcome.FinalPath, finalPath);
    EXPECT_FALSE(partial.IsOpen());
    EXPECT_FALSE(Exists(partialPath));
    EXPECT_EQ(ReadAll(finalPath), data);
    EXPECT_NO_THROW(TFileStream(finalPath, TFileMode::OpenExisting)) << "the lock was kept";
  }
}

TEST_F(FinishFileTest, ABlockedRenameKeepsACompletePartialFileForTheNextRun) {
  const std::string finalPath = Path("small.bin");
  WriteAll(finalPath, "someone else's file");
  std::string data;
  {
    TPartialFile partial(path_, target_);
    data = StoreEverything(partial);
    const TFinishOutcome outcome = partial.FinishFile();
    EXPECT_FALSE(outcome.Ok);
    // The rename does not replace an existing file; the error carries the system text and the
    // final path.
    EXPECT_NE(outcome.Error.find("File exists"), std::string::npos) << outcome.Error;
    EXPECT_NE(outcome.Error.find(finalPath), std::string::npos) << outcome.Error;
    EXPECT_FALSE(partial.IsOpen()) << "the lock must go so a later run can finish the file";
  }
  EXPECT_EQ(ReadAll(finalPath), "someone else's file");
  // The partial file stays whole and its map now reads all '2's, though StoreEverything never
  // committed: FinishFile wrote the statuses before the failed rename.
  EXPECT_EQ(ReadAll(path_), SmallLayout("222222", data));

  TPartialFile next(path_, target_);
  next.OpenPartialFile();
  // A later run sees every block stored and can finish once the name is free.
  EXPECT_EQ(next.StoredCount(), target_.BlockCount);
  EXPECT_EQ(next.Received(), target_.FileSize);
  std::filesystem::remove(finalPath);
  const TFinishOutcome outcome = next.FinishFile();
  EXPECT_TRUE(outcome.Ok) << outcome.Error;
  EXPECT_EQ(ReadAll(finalPath), data);
}

// Right before the rename the name must still lead to the file that was written: a file that
// took its place is never renamed into place, and a removed one is not finished by name.
TEST_F(FinishFileTest, AFileThatLeftItsNameIsNeverRenamedIntoPlace) {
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
         // A new file now sits under the partial name, while the written one lives on as "moved".
         std::ofstream(path) << "another file";
       },
       "another file took its name"},
      {"folder moved away",
       [&](const std::string& folder, const std::string&) {
         ::rename(folder.c_str(), (folder + "-moved").c_str());
       },
       "its folder is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path(std::string("in-") + c.name);
    std::filesystem::create_directory(folder);
    const std::string partialPath = folder + "/small.bin.sl";
    TPartialFile partial(partialPath, target_);
    partial.OpenPartialFile();
    for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo)
      partial.StoreBlock(BlockBytes(target_, blockNo), target_.BlockStart(blockNo), blockNo);
    // The change happens while the object still holds its open file.
    c.change(folder, partialPath);
    // WhyNotInPlace reports why the name no longer leads to the file that was written.
    EXPECT_NE(partial.WhyNotInPlace().find(c.why), std::string::npos) << partial.WhyNotInPlace();
    const TFinishOutcome outcome = partial.FinishFile();
    EXPECT_FALSE(outcome.Ok);
    EXPECT_NE(outcome.Error.find(partialPath), std::string::npos) << outcome.Error;
    EXPECT_NE(outcome.Error.find(c.why), std::string::npos) << outcome.Error;
    EXPECT_FALSE(Exists(folder + "/small.bin"));
    EXPECT_FALSE(Exists(folder + "-moved/small.bin"));
    // The file that took the name is left untouched.
    if (std::string(c.name) == "replaced") {
      EXPECT_EQ(ReadAll(partialPath), "another file");
    }
  }
}

TEST_F(FinishFileTest, AnIncompleteFileIsNotFinished) {
  TPartialFile partial(path_, target_);
  partial.OpenPartialFile();
  partial.StoreBlock(BlockBytes(target_, 1), 0, 1);
  const TFinishOutcome outcome = partial.FinishFile();
  EXPECT_FALSE(outcome.Ok);
  EXPECT_NE(outcome.Error.find("only 1 of 6 blocks"), std::string::npos) << outcome.Error;
  // An incomplete file stays open and keeps its full partial size of 5352 bytes.
  EXPECT_TRUE(partial.IsOpen());
  EXPECT_EQ(SizeOf(path_), 5352);
  EXPECT_FALSE(Exists(Path("small.bin")));
}

TEST_F(FinishFileTest, ANameWithoutTheSuffixOrAClosedFileIsAFailure) {
  TPartialFile closed(path_, target_);
  // A file that was never opened cannot be finished.
  EXPECT_FALSE(closed.FinishFile().Ok);

  const std::string path = Path("small.bin.part");
  TPartialFile partial(path, target_);
  // Without the ".sl" ending the final path is the same name, and FinishFile refuses rather than
  // renaming the file onto itself.
  EXPECT_EQ(partial.FinalPath(), path);
  StoreEverything(partial);
  const TFinishOutcome outcome = partial.FinishFile();
  EXPECT_FALSE(outcome.Ok);
  EXPECT_NE(outcome.Error.find("does not end in \".sl\""), std::string::npos) << outcome.Error;
  // The refused file keeps its trailer.
  EXPECT_EQ(SizeOf(path), 5352);
}

// The built-in target, at the offsets of the real 739054089-byte file.
class BuiltInPartialFileTest : public test::TSandbox {
 protected:
  // Skips every test here when the built-in target is not available.
  void SetUp() override { FETCHWELL_SKIP_UNLESS_DEMO_TARGET(); }
  const std::string path_ = Path("ef_setup_3.0.0.exe.sl");
};

TEST_F(BuiltInPartialFileTest, AFreshFileHasTheTrailerAtItsOffsets) {
  // The one-argument constructor takes the built-in target.
  TPartialFile partial(path_);
  partial.OpenPartialFile();
  // 705 map characters plus 24.
  EXPECT_EQ(partial.TrailerLength(), 729);
  EXPECT_EQ(partial.StatusMap(), std::string(705, '0'));
  // 739053359 data bytes, plus the gap byte, 705 map bytes, 5 and 19, gives 739054089.
  EXPECT_EQ(SizeOf(path_), 739054089);
  EXPECT_EQ(ReadAt(path_, 739053359, 1), std::string(1, '\0'));
  EXPECT_EQ(ReadAt(path_, 739053360, 705), std::string(705, '0'));
  // 739053360 + 705 = 739054065, where the length text starts; the size text follows five bytes
  // later.
  EXPECT_EQ(ReadAt(path_, 739054065, 5), "00729");
  EXPECT_EQ(ReadAt(path_, 739054070, 19), "0000000000739053359");

  TMemoryStream first;
  first.SetSize(1048576);
  first.Data()[0] = 0xAB;
  // Block 1 is a full block of 1048576 bytes at offset 0.
  partial.StoreBlock(first, 0, 1);
  TMemoryStream last;
  last.SetSize(855855);
  last.Data()[855854] = 0xCD;
  // Block 705 starts at 704 × 1048576 = 738197504 and holds 855855 bytes, so it ends at 739053359,
  // the data size.
  partial.StoreBlock(last, 738197504, 705);
  EXPECT_EQ(ReadAt(path_, 0, 1), "\xAB");
  // The last data byte, then the untouched gap byte.
  EXPECT_EQ(ReadAt(path_, 739053358, 2), std::string("\xCD\0", 2));
  EXPECT_EQ(ReadAt(path_, 739053360, 705), std::string(705, '0')) << "before the sync";
  partial.CommitStored();
  // The first and last map bytes turn to '2' only after the commit.
  EXPECT_EQ(ReadAt(path_, 739053360, 1), "2");
  EXPECT_EQ(ReadAt(path_, 739054064, 1), "2");
  EXPECT_EQ(SizeOf(path_), 739054089);
}

TEST_F(BuiltInPartialFileTest, ReopeningCountsBytesOfTheStoredBlocks) {
  struct Case {
    std::vector<int> stored;
    int32_t count;
    int64_t received;
  };
  // Blocks 1 and 705 give 1048576 + 855855 = 1904431 bytes; block 704 alone is one full block.
  for (const Case& c : std::vector<Case>{{{1, 705}, 2, 1904431}, {{704}, 1, 1048576}}) {
    {
      TPartialFile fresh(path_);
      fresh.OpenPartialFile();
    }
    for (const int blockNo : c.stored)
      WriteAt(path_, 739053359 + blockNo, "2");
    TPartialFile partial(path_);
    partial.OpenPartialFile();
    EXPECT_EQ(partial.StoredCount(), c.count);
    EXPECT_EQ(partial.Received(), c.received);
    // FinishFile refuses the incomplete file; the file is then removed so the next case starts
    // fresh.
    partial.FinishFile();  // incomplete: stays as it is
    std::filesystem::remove(path_);
  }
}

TEST_F(BuiltInPartialFileTest, AFullyStoredFileFinishesToTheTargetSize) {
  {
    TPartialFile fresh(path_);
    fresh.OpenPartialFile();
  }
  // Marks every block stored directly on disk.
  WriteAt(path_, 739053360, std::string(705, '2'));
  TPartialFile partial(path_);
  partial.OpenPartialFile();
  EXPECT_EQ(partial.StoredCount(), 705);
  // The whole data size, counted from the map alone.
  EXPECT_EQ(partial.Received(), 739053359);
  const TFinishOutcome outcome = partial.FinishFile();
  ASSERT_TRUE(outcome.Ok) << outcome.Error;
  EXPECT_EQ(outcome.FinalPath, Path("ef_setup_3.0.0.exe"));
  // Finishing cuts the trailer off, so the final file is exactly the data size.
  EXPECT_EQ(SizeOf(outcome.FinalPath), 739053359);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(BuiltInPartialFileTest, ACutFileUnderThePartialNameIsReplaced) {
  // A 1000-byte file whose last 19 bytes are not a size text.
  WriteAll(path_, std::string(1000, 'D'));
  TPartialFile partial(path_);
  partial.OpenPartialFile();
  EXPECT_EQ(partial.StoredCount(), 0);
  EXPECT_EQ(SizeOf(path_), 739054089);
  // The replacement is a fresh file, with zero data and every block missing.
  EXPECT_EQ(ReadAt(path_, 0, 1000), std::string(1000, '\0'));
}

}  // namespace
}  // namespace fetchwell
