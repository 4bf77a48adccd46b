// The block check: does a downloaded block match its expected MD5 digest?
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TMemoryStream.h"

namespace fetchwell {

class TFileMD5 {
 public:
  // The built-in table (BlockDigestTable).
  TFileMD5();
  // Any table in the same form (upper-case digests joined by ";"), for smaller targets.
  explicit TFileMD5(std::string_view table);

  // True exactly when the upper-case MD5 of the stream's whole content equals the table's
  // entry for blockNo (1-based). Digests from position 0 whatever the position was, in
  // 1024-byte pieces; leaves the stream at its end. A block number outside the table, or any
  // failure while digesting, gives false: the caller then fetches the block again.
  bool CheckBlock(TMemoryStream& stream, int32_t blockNo);

  int32_t Count() const { return static_cast<int32_t>(digests_.size()); }

 private:
  std::vector<std::string> digests_;  // table order; read-only after construction
};

}  // namespace fetchwell
