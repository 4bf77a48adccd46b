#include "integrity/uFileMD5.h"

#include "integrity/BlockDigestTable.h"
#include "integrity/md5.h"

namespace fetchwell {

namespace {

constexpr int64_t kPieceSize = 1024;

std::vector<std::string> SplitTable(std::string_view table) {
  std::vector<std::string> entries;
  if (table.empty()) return entries;
  size_t from = 0;
  for (;;) {
    const size_t cut = table.find(';', from);
    entries.emplace_back(table.substr(from, cut - from));
    if (cut == std::string_view::npos) return entries;
    from = cut + 1;
  }
}

// The stream's whole content digested piece by piece as the block check does, straight
// from the stream's buffer: a copy of every piece would cost the save thread about a tenth
// of the digest's own time. Leaves the position at the end, as reading it would.
std::string UpperHexDigestOf(TMemoryStream& stream) {
  const uint8_t* data = stream.Data();
  const int64_t size = stream.Size();
  TDigestContext context;
  DigestStart(context);
  int64_t offset = 0;
  while (size - offset > kPieceSize) {
    DigestUpdate(context, data + offset, static_cast<uint32_t>(kPieceSize));
    offset += kPieceSize;
  }
  if (size > offset) DigestUpdate(context, data + offset, static_cast<uint32_t>(size - offset));
  stream.SetPosition(size);
  TDigest digest;
  DigestFinish(context, digest);
  return DigestHexUpper(digest);
}

}  // namespace

TFileMD5::TFileMD5() : TFileMD5(BlockDigestTable()) {}

TFileMD5::TFileMD5(std::string_view table) : digests_(SplitTable(table)) {}

bool TFileMD5::CheckBlock(TMemoryStream& stream, int32_t blockNo) {
  stream.SetPosition(0);
  try {
    const std::string actual = UpperHexDigestOf(stream);
    if (blockNo < 1 || blockNo > Count()) return false;
    return actual == digests_[static_cast<size_t>(blockNo - 1)];
  } catch (...) {
    // A failed check only means the block is fetched again.
    return false;
  }
}

}  // namespace fetchwell
