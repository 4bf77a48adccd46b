// Cases that move the whole 705-block target or half a gigabyte of input.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/uConsts.h"
#include "integrity/BlockDigestTable.h"
#include "integrity/md5.h"
#include "integrity/uFileMD5.h"
#include "tests/support/DemoTarget.h"
#include "tests/support/RunShell.h"
#include "tests/support/TSandbox.h"
#include "tools/DemoInstaller.h"

namespace fetchwell {
namespace {

namespace fs = std::filesystem;

TEST(DemoInstallerDigests, GeneratorReproducesEveryCommittedDigest) {
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();
  TFileMD5 check;
  TMemoryStream stream;
  int32_t mismatches = 0;
  for (int32_t blockNo = 1; blockNo <= BlockCount; ++blockNo) {
    DemoBlock(blockNo, stream);
    if (!check.CheckBlock(stream, blockNo)) {
      ++mismatches;
      ADD_FAILURE() << "block " << blockNo << " no longer matches the committed digest";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

using DemoInstallerFile = test::TSandbox;

TEST_F(DemoInstallerFile, IsTheTargetAndTheToolDigestsItIntoTheCommittedTable) {
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();
  const std::string installer = Path(std::string(TargetFileName));

  WriteDemoInstaller(installer);
  EXPECT_EQ(fs::file_size(installer), static_cast<uintmax_t>(TargetFileSize));
  EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string table = Path("table.txt");
  const test::TShellRun run = test::RunShell(std::string("'") + FETCHWELL_DIGEST_TABLE_TOOL +
                                             "' '" + installer + "' '" + table + "' 2>&1");
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(ReadAll(table), BlockDigestTable());
}

// Past 2^29 bytes the message's bit length no longer fits 32 bits: the digest must still come
// out right, whether the input crosses that point inside one call or between two.
TEST(Md5Large, InputLongerThanTwoToTheTwentyNineBytesGivesTheRightDigest) {
  // Zero pages mapped read-only: half a gigabyte of input without the memory.
  const size_t length = (size_t{1} << 29) + 64;
  void* zeros = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const auto* bytes = static_cast<const uint8_t*>(zeros);
  // MD5 of 2^29 + 64 zero bytes, from another implementation.
  const char* const expected = "86d6d3e2fba02caee5d80c9d0246acf5";
  for (const size_t firstPiece : {length, (size_t{1} << 29) - 3}) {
    TDigestContext context;
    DigestStart(context);
    DigestUpdate(context, bytes, static_cast<uint32_t>(firstPiece));
    DigestUpdate(context, bytes + firstPiece, static_cast<uint32_t>(length - firstPiece));
    TDigest digest;
    DigestFinish(context, digest);
    EXPECT_EQ(DigestHex(digest), expected) << "first piece " << firstPiece << " bytes";
  }
  ::munmap(zeros, length);
}

}  // namespace
}  // namespace fetchwell
