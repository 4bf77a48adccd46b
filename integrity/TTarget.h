// What is being fetched: the target file's name, size, block geometry and digest table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fetchwell {

inline constexpr int64_t TargetFileSize = 739053359;
inline constexpr int64_t BlockSize = 1048576;
inline constexpr int32_t BlockCount = 705;
inline constexpr std::string_view TargetFileName = "ef_setup_3.0.0.exe";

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
