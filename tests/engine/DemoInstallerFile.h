// The demo installer (the built-in target's bytes) for the tests that serve it, and a
// whole-file comparison for the finished download.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DemoTarget.h"
#include "tests/support/SharedDemoInstaller.h"

namespace fetchwell::test {

// The shared copy of the demo installer (tests/support/SharedDemoInstaller.h), found or made
// once before the first test.
class DemoInstallerFile : public ::testing::Environment {
 public:
  // A build for another file has no use for it: its tests skip themselves.
  void SetUp() override {
    if (BuiltForDemoInstaller()) path_ = SharedDemoInstaller();
  }
  static const std::string& Path() { return path_; }

 private:
  static inline std::string path_;
};

inline bool SameFileContents(const std::string& a, const std::string& b) {
  std::unique_ptr<FILE, int (*)(FILE*)> fa(std::fopen(a.c_str(), "rb"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> fb(std::fopen(b.c_str(), "rb"), &std::fclose);
  if (!fa || !fb) return false;
  std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
  while (true) {
    const size_t na = std::fread(bufferA.data(), 1, bufferA.size(), fa.get());
    const size_t nb = std::fread(bufferB.data(), 1, bufferB.size(), fb.get());
    if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), na) != 0) return false;
    if (na == 0) return true;
  }
}

}  // namespace fetchwell::test
