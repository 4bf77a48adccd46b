/*
 * Tests TFileStream on real files in a per-test sandbox folder: creation mode and permissions,
 * error messages, the flock held per open, sizing, positional reads and writes, behaviour after
 * Close, and the separate direct-I/O write path. Most results are checked twice, once through the
 * stream and once independently through stat or a plain read of the path, so what the stream
 * reports must match what is on disk.
 */
#include "platform/TFileStream.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/TMemoryStream.h"
#include "tests/support/TSandbox.h"

namespace fetchwell {
namespace {

using FileStreamTest = test::TSandbox;

// Writing old contents first shows that CreateReplacing empties an existing file rather than only
// creating a missing one. Masking with 0777 drops the file-type bits from st_mode.
TEST_F(FileStreamTest, CreateReplacingMakesAnEmptyFileOfMode0644) {
  const std::string path = Path("new.bin");
  WriteAll(path, "old contents");
  TFileStream file(path, TFileMode::CreateReplacing);
  EXPECT_EQ(file.Size(), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(FileStreamTest, OpenExistingOfAMissingFileNamesTheFileAndTheReason) {
  const std::string path = Path("missing.bin");
  try {
    TFileStream file(path, TFileMode::OpenExisting);
    FAIL() << "opened a missing file";
  } catch (const TFileError& error) {
    // The message must carry both the path and the system's reason text. The check after the catch
    // shows that a failed OpenExisting does not create the file.
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(Exists(path));
}

// flock belongs to the open file description, so even this process's second open is refused.
TEST_F(FileStreamTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
  const std::string path = Path("locked.bin");
  TFileStream first(path, TFileMode::CreateReplacing);
  first.WriteAt(0, "keep", 4);
  // Both modes are tried while the first stream holds the lock. CreateReplacing must be refused
  // before it truncates, which is what the ReadAll check after the loop relies on.
  for (const TFileMode mode : {TFileMode::OpenExisting, TFileMode::CreateReplacing}) {
    try {
      TFileStream second(path, mode);
      FAIL() << "a locked file was opened twice";
    } catch (const TFileError& error) {
      EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(ReadAll(path), "keep") << "a refused create must not empty the holder's file";
  first.Close();
  TFileStream again(path, TFileMode::OpenExisting);
  EXPECT_EQ(again.Size(), 4);
}

TEST_F(FileStreamTest, SetSizeClaimsTheSpaceAndShrinks) {
  TFileStream file(Path("sized.bin"), TFileMode::CreateReplacing);
  // 8 MiB + 3 bytes. st_blocks counts 512-byte units, and a file that is merely extended can stay
  // sparse with few blocks allocated, so the check shows that SetSize allocated the space. Both
  // SetSize and Truncate are then used to shrink.
  const int64_t size = 8 * 1024 * 1024 + 3;
  file.SetSize(size);
  EXPECT_EQ(file.Size(), size);
  struct stat info {};
  ASSERT_EQ(::stat(file.Path().c_str(), &info), 0);
  EXPECT_GE(static_cast<int64_t>(info.st_blocks) * 512, size) << "space was not reserved";
  file.SetSize(10);
  EXPECT_EQ(file.Size(), 10);
  file.Truncate(4);
  EXPECT_EQ(file.Size(), 4);
}

TEST_F(FileStreamTest, WritesAndReadsAtOffsetsAndRefusesReadsPastTheEnd) {
  TFileStream file(Path("data.bin"), TFileMode::CreateReplacing);
  std::vector<char> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 + 7);
  // Writing at offset 100 into an empty file leaves a 100-byte hole that must read back as zeros.
  // The size becomes 100 + 3 MiB + 17.
  file.WriteAt(100, data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(file.Size(), 100 + static_cast<int64_t>(data.size()));

  std::vector<char> back(data.size());
  file.ReadAt(100, back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, data);
  char gap[100];
  file.ReadAt(0, gap, sizeof gap);
  EXPECT_EQ(std::string(gap, sizeof gap), std::string(100, '\0'));

  char beyond[2];
  // Starts one byte before the end and asks for two, so a short read must throw rather than return
  // what is there.
  EXPECT_THROW(file.ReadAt(file.Size() - 1, beyond, 2), TFileError);
}

TEST_F(FileStreamTest, OperationsOnAClosedStreamThrow) {
  TFileStream file(Path("closed.bin"), TFileMode::CreateReplacing);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // A second Close is accepted, but every other operation after Close throws TFileError.
  EXPECT_NO_THROW(file.Close());
  EXPECT_THROW(file.Size(), TFileError);
  EXPECT_THROW(file.WriteAt(0, "x", 1), TFileError);
  EXPECT_THROW(file.WriteAtDirect(0, "x", 1), TFileError);
}

// Only page-aligned writes may take the direct descriptor (anything else fails there with
// EINVAL); every write, direct or not, reads back exactly, through the locked descriptor too.
TEST_F(FileStreamTest, WriteAtDirectTakesOnlyAlignedWritesAndReadsBackExactly) {
  constexpr int64_t kPage = TFileStream::kDirectAlignment;
  TFileStream opened(Path("direct.bin"), TFileMode::CreateReplacing);
  // Moving the stream must carry the direct descriptor along with the lock, leaving the moved-from
  // stream without one.
  TFileStream file = std::move(opened);  // the direct descriptor moves along with the lock
  EXPECT_FALSE(opened.HasDirectDescriptor());
  if (!file.HasDirectDescriptor()) {
    GTEST_SKIP() << "the file system of " << Dir() << " has no O_DIRECT (tmpfs?): set TMPDIR "
                 << "to a folder on a disk file system to run this test";
  }
  // Eight pages cover the first four cases. The last case writes pages 8 and 9, which grows the
  // file to the 10 pages checked after the loop.
  file.SetSize(8 * kPage);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t count;
    int64_t bufferShift;
    bool aligned;
  };
  for (const Case& c : std::vector<Case>{{"aligned", 2 * kPage, 3 * kPage, 0, true},
                                         {"unaligned offset", kPage + 100, kPage, 0, false},
                                         {"unaligned count", 0, kPage + 1, 0, false},
                                         {"unaligned buffer", 6 * kPage, kPage, 1, false},
                                         {"past the end", 8 * kPage, 2 * kPage, 0, true}}) {
    SCOPED_TRACE(c.name);
    TMemoryStream buffer;  // page-aligned storage
    // The test relies on TMemoryStream storage being page-aligned; bufferShift 1 deliberately
    // misaligns the source. The byte pattern depends on the offset, so each case writes different
    // bytes.
    buffer.SetSize(c.bufferShift + c.count);
    for (int64_t i = 0; i < c.count; ++i)
      buffer.Data()[c.bufferShift + i] = static_cast<uint8_t>(i * 13 + c.offset);
    const uint8_t* bytes = buffer.Data() + c.bufferShift;
    // The return value tells whether the direct path was taken. It is true only for the two cases
    // whose offset, count and buffer are all page-aligned, yet every case must still read back
    // exactly.
    EXPECT_EQ(file.WriteAtDirect(c.offset, bytes, c.count), c.aligned);
    std::vector<uint8_t> back(static_cast<size_t>(c.count));
    file.ReadAt(c.offset, back.data(), c.count);
    EXPECT_EQ(back, std::vector<uint8_t>(bytes, bytes + c.count));
    // A second read through a separate open of the path confirms that the bytes reached the file
    // itself, not just the stream.
    EXPECT_EQ(ReadAt(file.Path(), c.offset, c.count),
              std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(c.count)));
  }
  EXPECT_EQ(file.Size(), 10 * kPage);
  file.Close();
  EXPECT_FALSE(file.HasDirectDescriptor());
  // A fresh OpenExisting succeeds only because Close released the flock.
  EXPECT_NO_THROW(TFileStream(file.Path(), TFileMode::OpenExisting)) << "the lock is gone";
}

}  // namespace
}  // namespace fetchwell
