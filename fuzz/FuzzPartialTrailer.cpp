// The partial file's trailer reader over any bytes, through the partial file's public API: a
// partial file lies in a folder the user chose and may be cut short, damaged or planted. Any
// file must be refused with TPartialFileError or opened with a state that agrees with itself
// (a map of "0" and "2" only, one status per block, counters that match the map).
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "engine/TPartialFile.h"

namespace {

using fetchwell::TPartialFile;
using fetchwell::TPartialFileError;
using fetchwell::TTarget;

// Six blocks of 64 bytes, the last one shorter: 350 bytes of data, a partial file of 381 bytes.
const TTarget& SmallTarget() {
  static const TTarget target = [] {
    std::string bytes;
    for (int i = 0; bytes.size() < 350; ++i)
      bytes += static_cast<char>('A' + (i * 7) % 26);
    return TTarget::FromBytes("small.bin", bytes, 64);
  }();
  return target;
}

void CheckOpenedState(const TPartialFile& file) {
  const TTarget& target = SmallTarget();
  const std::string map = file.StatusMap();
  FUZZ_EXPECT(static_cast<int32_t>(map.size()) == target.BlockCount);
  int32_t stored = 0;
  int64_t received = 0;
  for (int32_t blockNo = 1; blockNo <= target.BlockCount; ++blockNo) {
    const char status = map[static_cast<size_t>(blockNo - 1)];
    FUZZ_EXPECT(status == '0' || status == '2');
    if (status == '2') {
      ++stored;
      received += target.BlockLength(blockNo);
    }
  }
  FUZZ_EXPECT(file.StoredCount() == stored);
  FUZZ_EXPECT(file.Received() == received);
}

// Opens the file at path one way; a refusal is a fine answer to a bad file.
template <typename TOpen>
void OpenAndCheck(const std::string& path, TOpen open) {
  TPartialFile file(path, SmallTarget());
  try {
    open(file);
  } catch (const TPartialFileError&) {
    return;
  }
  FUZZ_EXPECT(file.IsOpen());
  CheckOpenedState(file);
  // The digests are read back from the file: whatever the map claims must not crash them.
  for (int32_t blockNo : file.StoredBlocksFailingTheirDigest()) {
    FUZZ_EXPECT(blockNo >= 1 && blockNo <= SmallTarget().BlockCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fetchwell::fuzz::ScratchFolder() + "/small.bin.sl";
  // The reader that only looks, then the one that may replace a foreign file with a fresh one.
  fetchwell::fuzz::WriteScratchFile(path, data, size);
  OpenAndCheck(path, [](TPartialFile& file) { file.OpenExistingOnly(); });
  fetchwell::fuzz::WriteScratchFile(path, data, size);
  OpenAndCheck(path, [](TPartialFile& file) { file.OpenPartialFile(); });
  return 0;
}
