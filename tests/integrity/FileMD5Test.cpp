/*
 * Tests TFileMD5, which checks a stream's bytes against one entry of a semicolon-separated table
 * of upper-case hex MD5 digests chosen by block number. SmallTargetCheck builds a four-block
 * target with TTarget::FromBytes, and that target's table feeds the checker. The tests pin down
 * that the check uses the stream's whole contents regardless of its position, leaves the position
 * at the end, and fails for wrong bytes, wrong lengths and numbers outside the table. Further
 * tests check the shape of the built-in BlockDigestTable, the built-in target's constants,
 * FromBytes geometry, and a sample of demo blocks against the committed table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/uConsts.h"
#include "integrity/BlockDigestTable.h"
#include "integrity/md5.h"
#include "integrity/uFileMD5.h"
#include "tests/support/DemoTarget.h"
#include "tools/DemoInstaller.h"

namespace fetchwell {
namespace {

// Write leaves the stream positioned at its end, so each stream reaches CheckBlock with its
// position at the end.
TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream stream;
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  return stream;
}

// A small target of four blocks; the last one is short.
class SmallTargetCheck : public ::testing::Test {
 protected:
  static constexpr int64_t kBlockSize = 4096;

  SmallTargetCheck() {
    // 3 * 4096 + 1025 = 13313 bytes, giving blocks of 4096, 4096, 4096 and 1025 bytes.
    bytes_.resize(3 * kBlockSize + 1025);
    for (size_t i = 0; i < bytes_.size(); ++i)
      bytes_[i] = static_cast<char>(i * 37 + (i >> 8));
    target_ = TTarget::FromBytes("small.bin", bytes_, kBlockSize);
  }

  std::string BlockBytes(int32_t blockNo) const {
    return bytes_.substr(static_cast<size_t>(target_.BlockStart(blockNo)),
                         static_cast<size_t>(target_.BlockLength(blockNo)));
  }

  std::string bytes_;
  TTarget target_;
};

// Checks every block against every number in a 4 by 4 grid. Only matching pairs may pass, so a
// digest is tied to the block's place in the table.
TEST_F(SmallTargetCheck, RightBlocksPassAtTheirOwnNumberOnly) {
  TFileMD5 check(target_.DigestTable);
  ASSERT_EQ(check.Count(), 4);
  for (int32_t blockNo = 1; blockNo <= 4; ++blockNo) {
    for (int32_t asNo = 1; asNo <= 4; ++asNo) {
      TMemoryStream stream = StreamOf(BlockBytes(blockNo));
      EXPECT_EQ(check.CheckBlock(stream, asNo), blockNo == asNo)
          << "block " << blockNo << " checked as " << asNo;
    }
  }
}

TEST_F(SmallTargetCheck, AnySingleChangedByteFails) {
  TFileMD5 check(target_.DigestTable);
  const std::string right = BlockBytes(2);
  // The flipped positions cover the first byte, both sides of the 1024-byte piece boundary, and
  // the last byte. A block one byte shorter or one zero byte longer must also fail, so length is
  // part of the check.
  for (const size_t at : {size_t{0}, size_t{1023}, size_t{1024}, right.size() - 1}) {
    std::string changed = right;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    TMemoryStream stream = StreamOf(changed);
    EXPECT_FALSE(check.CheckBlock(stream, 2)) << "byte " << at << " changed";
  }
  TMemoryStream shortened = StreamOf(right.substr(0, right.size() - 1));
  EXPECT_FALSE(check.CheckBlock(shortened, 2));
  TMemoryStream lengthened = StreamOf(right + '\0');
  EXPECT_FALSE(check.CheckBlock(lengthened, 2));
}

TEST_F(SmallTargetCheck, BlockNumbersOutsideTheTableFail) {
  TFileMD5 check(target_.DigestTable);
  // Zero, negatives, one past the fourth entry and the int32 extremes must all return false rather
  // than throw, and the stream is left at its end.
  for (const int32_t blockNo : {0, -1, 5, INT32_MIN, INT32_MAX}) {
    TMemoryStream stream = StreamOf(BlockBytes(1));
    EXPECT_FALSE(check.CheckBlock(stream, blockNo)) << blockNo;
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

// After the position is moved to 17 the check still passes, so CheckBlock digests from byte 0. In
// both cases the position is left at the end.
TEST_F(SmallTargetCheck, DigestsFromTheStartWhereverThePositionIs) {
  TFileMD5 check(target_.DigestTable);
  TMemoryStream stream = StreamOf(BlockBytes(4));  // positioned at its end
  EXPECT_TRUE(check.CheckBlock(stream, 4));
  EXPECT_EQ(stream.Position(), stream.Size());
  stream.SetPosition(17);
  EXPECT_TRUE(check.CheckBlock(stream, 4));
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(FileMD5, PieceBoundaryLengthsMatchTheirDigest) {
  // 1024 bytes are read as one final piece, 1025 as a full piece and a 1-byte one.
  for (const size_t length : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}}) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<char>(i ^ (i >> 3));
    // The one-entry table is the bytes' own digest, so block 1 is its only entry.
    TFileMD5 check(DigestHexUpper(bytes.data(), bytes.size()));
    TMemoryStream stream = StreamOf(bytes);
    EXPECT_TRUE(check.CheckBlock(stream, 1)) << length << " bytes";
  }
}

// The default table has BlockCount entries. An empty stream fails at every number from 0 to one
// past BlockCount and stays at position 0.
TEST(FileMD5, EmptyStreamFailsForEveryBlock) {
  TFileMD5 check;
  TMemoryStream empty;
  for (int32_t blockNo = 0; blockNo <= BlockCount + 1; ++blockNo) {
    EXPECT_FALSE(check.CheckBlock(empty, blockNo)) << blockNo;
  }
  EXPECT_EQ(empty.Position(), 0);
}

// The lower-cased form of the right digest fails, so the comparison is exact text against the
// upper-case digest.
TEST(FileMD5, ComparesUpperCaseTextOnly) {
  const std::string bytes = "block";
  const std::string upper = DigestHexUpper(bytes.data(), bytes.size());
  std::string lower = upper;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TMemoryStream stream = StreamOf(bytes);
  EXPECT_TRUE(TFileMD5(upper).CheckBlock(stream, 1));
  EXPECT_FALSE(TFileMD5(lower).CheckBlock(stream, 1));
}

// An empty string gives no entries, a string without semicolons gives one entry, and the default
// constructor loads BlockCount entries.
TEST(FileMD5, TableSplitsAtSemicolons) {
  EXPECT_EQ(TFileMD5("").Count(), 0);
  EXPECT_EQ(TFileMD5("A").Count(), 1);
  EXPECT_EQ(TFileMD5("A;B;C").Count(), 3);
  EXPECT_EQ(TFileMD5().Count(), BlockCount);
}

TEST(BlockDigestTable, HasTheFormOfTheTarget) {
  const std::string_view table = BlockDigestTable();
  // Each entry is 32 hex characters, with a semicolon between entries, so the length is 33 *
  // BlockCount - 1. For the demo build that is 33 * 705 - 1 = 23264.
  ASSERT_EQ(table.size(), 33u * static_cast<size_t>(BlockCount) - 1);
  if (test::BuiltForDemoInstaller()) {
    EXPECT_EQ(table.size(), 23264u);
  }
  std::vector<std::string_view> entries;
  // table.size() equals the last entry's start plus 32, so stepping by 33 while at <= size visits
  // exactly BlockCount starts. A semicolon is required after every entry except the last.
  for (size_t at = 0; at <= table.size(); at += 33) {
    entries.push_back(table.substr(at, 32));
    if (at + 32 < table.size()) {
      EXPECT_EQ(table[at + 32], ';') << "after entry " << at / 33;
    }
  }
  ASSERT_EQ(entries.size(), static_cast<size_t>(BlockCount));
  for (const auto entry : entries) {
    EXPECT_EQ(entry.find_first_not_of("0123456789ABCDEF"), std::string_view::npos) << entry;
    EXPECT_NE(entry, "D41D8CD98F00B204E9800998ECF8427E");  // the empty message
  }
  // A publisher's file may repeat a block (zeros, say); the demo's blocks all differ.
  if (test::BuiltForDemoInstaller()) {
    // Sorting puts equal entries next to each other, so adjacent_find finds any duplicate.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end()) << "duplicate";
  }
}

// The last block ends at the final byte and is between 1 and BlockSize long. For the demo, 704
// full blocks plus 855855 bytes make 739053359, so each full block there is 1048576 bytes.
TEST(BuiltInTarget, HasTheConstantsAndTheTable) {
  const TTarget& target = TTarget::BuiltIn();
  EXPECT_EQ(target.FileSize, TargetFileSize);
  EXPECT_EQ(target.BlockSize, BlockSize);
  EXPECT_EQ(target.BlockCount, BlockCount);
  EXPECT_EQ(target.FileName, TargetFileName);
  EXPECT_EQ(target.DigestTable, BlockDigestTable());
  EXPECT_EQ(target.BlockEnd(BlockCount), TargetFileSize - 1);
  EXPECT_GE(target.BlockLength(BlockCount), 1);
  EXPECT_LE(target.BlockLength(BlockCount), BlockSize);
  if (test::BuiltForDemoInstaller()) {
    EXPECT_EQ(TargetFileName, "ef_setup_3.0.0.exe");
    EXPECT_EQ(TargetFileSize, 739053359);
    EXPECT_EQ(BlockCount, 705);
    EXPECT_EQ(target.BlockLength(BlockCount), 855855);
  }
}

// Ten bytes in blocks of 4 give 3 blocks of 4, 4 and 2 bytes, with their digests joined by
// semicolons. Eight bytes give exactly 2 full blocks, no bytes give 0 blocks, and a block size of
// 0 throws invalid_argument.
TEST(TargetFromBytes, GeometryAndTable) {
  const std::string bytes(10, 'z');
  const TTarget target = TTarget::FromBytes("ten.bin", bytes, 4);
  EXPECT_EQ(target.FileSize, 10);
  EXPECT_EQ(target.BlockCount, 3);
  EXPECT_EQ(target.BlockLength(3), 2);
  EXPECT_EQ(target.DigestTable, DigestHexUpper("zzzz", 4) + ";" + DigestHexUpper("zzzz", 4) + ";" +
                                    DigestHexUpper("zz", 2));

  const TTarget exact = TTarget::FromBytes("eight.bin", bytes.substr(0, 8), 4);
  EXPECT_EQ(exact.BlockCount, 2);
  EXPECT_EQ(exact.BlockLength(2), 4);
  EXPECT_EQ(TTarget::FromBytes("none", "", 4).BlockCount, 0);
  EXPECT_THROW(TTarget::FromBytes("bad", bytes, 0), std::invalid_argument);
}

// The quick sample of the committed table; the heavy tests check every block.
TEST(DemoInstallerDigests, SampleBlocksMatchTheCommittedTable) {
  // Skipped unless built for the demo target. DemoBlock refills the same stream for the first,
  // second and last block, and each is checked against the committed table at its own number.
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();
  TFileMD5 check;
  TMemoryStream stream;
  for (const int32_t blockNo : {1, 2, BlockCount}) {
    DemoBlock(blockNo, stream);
    EXPECT_TRUE(check.CheckBlock(stream, blockNo)) << "block " << blockNo;
  }
}

}  // namespace
}  // namespace fetchwell
