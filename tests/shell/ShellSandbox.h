// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/TFileSystem.h"

namespace fetchwell::test {

// Each test gets its own folder from mkdtemp under the system temp directory. TearDown removes it
// recursively and ignores errors, so a test that already deleted it does not fail in cleanup.
class ShellSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fw-shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Joins with a plain "/" and does no normalising.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // Truncates any existing file; if the file cannot be opened, nothing is written and nothing is
  // reported.
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Returns the whole file as raw bytes, or an empty string if it cannot be opened.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
};

}  // namespace fetchwell::test
