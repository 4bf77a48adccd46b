// The target definitions: the built-in download and smaller ones made from bytes for tests.
#include <stdexcept>

#include "integrity/BlockDigestTable.h"
#include "integrity/TTarget.h"
#include "integrity/md5.h"

namespace fetchwell {

// Builds target definitions: BuiltIn assembles the program's target once, on first call, from the
// build constants and the generated digest table, while FromBytes derives block geometry from a
// byte buffer and digests each block with MD5, giving smaller targets for tests.
const TTarget& TTarget::BuiltIn() {
  static const TTarget target = [] {
    TTarget built;
    built.FileSize = TargetFileSize;
    built.BlockSize = fetchwell::BlockSize;
    built.BlockCount = fetchwell::BlockCount;
    built.FileName = std::string(TargetFileName);
    built.DigestTable = std::string(BlockDigestTable());
    return built;
  }();
  return target;
}

TTarget TTarget::FromBytes(std::string fileName, std::string_view bytes, int64_t blockSize) {
  if (blockSize <= 0) throw std::invalid_argument("a target's block size must be positive");
  TTarget target;
  target.FileSize = static_cast<int64_t>(bytes.size());
  target.BlockSize = blockSize;
  // Rounds up, so a short last block counts: 350 bytes in 64-byte blocks gives (350 + 63) / 64 =
  // 6; empty bytes give no blocks and an empty table.
  target.BlockCount = static_cast<int32_t>((target.FileSize + blockSize - 1) / blockSize);
  target.FileName = std::move(fileName);
  for (int32_t blockNo = 1; blockNo <= target.BlockCount; ++blockNo) {
    const auto start = static_cast<size_t>(target.BlockStart(blockNo));
    const auto length = static_cast<size_t>(target.BlockLength(blockNo));
    // The separator goes only between entries, keeping the table at 33 * BlockCount - 1
    // characters.
    if (blockNo > 1) target.DigestTable += ';';
    target.DigestTable += DigestHexUpper(bytes.data() + start, length);
  }
  return target;
}

}  // namespace fetchwell
