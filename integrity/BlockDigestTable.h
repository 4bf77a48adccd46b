// The expected MD5 digest of every block of the served target file.
#pragma once

#include <string_view>

namespace fetchwell {

// BlockCount upper-case hexadecimal digests joined by ";" (33 * BlockCount - 1 characters,
// 23264 for the demo installer); entry k (from 0) is the digest of block k + 1. Generated at
// build time, from the committed BlockDigestTable.txt or from the file named by
// FETCHWELL_SERVED_FILE.
std::string_view BlockDigestTable();

}  // namespace fetchwell
