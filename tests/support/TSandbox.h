// A fixture with a folder of its own under TMPDIR (else /tmp), removed with everything in it
// after the test, and whole-file reads and writes for the tests that fill it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace fetchwell::test {

class TSandbox : public ::testing::Test {
 protected:
  // Made here rather than in SetUp, so a derived SetUp can use it straight away; a folder
  // that cannot be made fails the test as a thrown error.
  TSandbox() : dir_(MakeFolder()) {}
  ~TSandbox() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Makes the missing folders above path first.
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadAt(const std::string& path, int64_t offset, int64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(static_cast<size_t>(count), '\0');
    in.read(bytes.data(), count);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  static void WriteAt(const std::string& path, int64_t offset, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static int64_t SizeOf(const std::string& path) {
    return static_cast<int64_t>(std::filesystem::file_size(path));
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  // The permission bits, or -1 when there is nothing at path.
  static int ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  }

 private:
  // Under TMPDIR (else /tmp), named after the test suite, so a folder left behind by a crash
  // tells whose it was.
  static std::string MakeFolder() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string suite = test != nullptr ? test->test_suite_name() : "test";
    std::replace(suite.begin(), suite.end(), '/', '-');
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/fetchwell-" + suite + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
  }

  std::string dir_;
};

}  // namespace fetchwell::test
