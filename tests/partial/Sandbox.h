// Test helpers: a private folder under /tmp per test, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fetchwell::testing {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so after the call the array holds the real folder
    // name that dir_ copies. On failure the ASSERT returns from SetUp with dir_ left empty.
    char pattern[] = "/tmp/fetchwell-partial-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that is already gone or only partly
    // removable never fails the test at teardown.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteAll(const std::string& path, const std::string& bytes) {
    // trunc drops any earlier contents, so the file holds exactly the given bytes afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadAt(const std::string& path, int64_t offset, int64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(static_cast<size_t>(count), '\0');
    in.read(bytes.data(), count);
    // Trimmed to what was actually read: a 10-byte file read at offset 8 for 5 bytes returns 2
    // bytes rather than a zero-padded string.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  static void WriteAt(const std::string& path, int64_t offset, const std::string& bytes) {
    // in|out opens without truncating, so bytes outside the written range stay. This mode does not
    // create the file, so the file must already exist.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static int64_t SizeOf(const std::string& path) {
    return static_cast<int64_t>(std::filesystem::file_size(path));
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  std::filesystem::path dir_;
};

}  // namespace fetchwell::testing
