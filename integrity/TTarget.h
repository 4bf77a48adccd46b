// What is being fetched: the target file's name, size, block geometry and digest table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "integrity/TargetSettings.h"  // generated: the file this build fetches

namespace fetchwell {

// The file of this build (FETCHWELL_SERVED_FILE; by default the demo installer,
// "ef_setup_3.0.0.exe", 739053359 bytes, 705 blocks).
inline constexpr int64_t TargetFileSize = BuildTargetFileSize;
inline constexpr int64_t BlockSize = 1048576;
inline constexpr int32_t BlockCount =
    static_cast<int32_t>((TargetFileSize + BlockSize - 1) / BlockSize);
inline constexpr std::string_view TargetFileName = BuildTargetFileName;
// The partial file's 5-digit trailer length field holds BlockCount + 24.
inline constexpr int32_t MaxBlockCount = 99975;
static_assert(TargetFileSize >= 1 && BlockCount <= MaxBlockCount, "no partial file can hold it");

// The program always uses BuiltIn(); tests build smaller targets (fewer and shorter blocks)
// so that many fault cases run fast.
struct TTarget {
  int64_t FileSize = 0;
  int64_t BlockSize = 0;
  int32_t BlockCount = 0;  // ceil(FileSize / BlockSize)
  std::string FileName;
  // BlockCount upper-case MD5 texts joined by ";" (the BlockDigestTable form).
  std::string DigestTable;

  // Blocks are numbered from 1; ranges are inclusive.
  int64_t BlockStart(int32_t blockNo) const { return (blockNo - 1) * BlockSize; }
  int64_t BlockEnd(int32_t blockNo) const {
    return blockNo == BlockCount ? FileSize - 1 : blockNo * BlockSize - 1;
  }
  int64_t BlockLength(int32_t blockNo) const { return BlockEnd(blockNo) - BlockStart(blockNo) + 1; }

  static const TTarget& BuiltIn();
  // A target over the given bytes' geometry, its digest table computed from them.
  static TTarget FromBytes(std::string fileName, std::string_view bytes, int64_t blockSize);
};

}  // namespace fetchwell
