// Whether this build fetches the demo installer. Tests that need its bytes, its 705 blocks or
// its committed digest table skip themselves, saying why, in a build for another file
// (FETCHWELL_SERVED_FILE); the test binary must link fetchwell_demo.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "integrity/TTarget.h"
#include "integrity/md5.h"
#include "tools/DemoInstaller.h"

namespace fetchwell::test {

inline bool BuiltForDemoInstaller() {
  const TTarget& target = TTarget::BuiltIn();
  if (target.FileSize != DemoFileSize || target.FileName != DemoFileName) return false;
  // Same name and size but another file (a publisher's own copy) has other digests.
  std::vector<uint8_t> first;
  DemoBlock(1, first);
  return target.DigestTable.compare(0, 32, DigestHexUpper(first.data(), first.size())) == 0;
}

}  // namespace fetchwell::test

// Ends the test as skipped when the build is for another file than the demo installer.
#define FETCHWELL_SKIP_UNLESS_DEMO_TARGET()                                             \
  do {                                                                                  \
    if (!::fetchwell::test::BuiltForDemoInstaller()) {                                  \
      GTEST_SKIP() << "this build is for " << ::fetchwell::TargetFileName << " ("       \
                   << ::fetchwell::TargetFileSize << " bytes), not the demo installer"; \
    }                                                                                   \
  } while (false)
