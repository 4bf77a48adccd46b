// The demo installer (the built-in target, 705 MB) as one file shared by every test that only
// reads it, under the build folder (FETCHWELL_TEST_CACHE_DIR): made once under an exclusive
// lock and reused afterwards, in this run and the next, as long as its size and a few sample
// blocks still match this build's generator. The end-to-end scripts use the same file and the
// same lock (tests/e2e/lib.sh).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "integrity/TTarget.h"
#include "tools/DemoInstaller.h"

namespace fetchwell::test {

// Size and the first, a middle and the last block: a copy left by an older generator or cut
// short by a crash is made again; reading three blocks costs nothing next to 705 MB.
inline bool MatchesTheDemoGenerator(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size != TargetFileSize) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> expected;
  for (const int32_t blockNo : {1, BlockCount / 2, BlockCount}) {
    DemoBlock(blockNo, expected);
    std::string actual(expected.size(), '\0');
    in.seekg((blockNo - 1) * BlockSize);
    if (!in.read(actual.data(), static_cast<std::streamsize>(actual.size())) ||
        std::memcmp(actual.data(), expected.data(), expected.size()) != 0) {
      return false;
    }
  }
  return true;
}

// Holds the shared copy's lock: while it is held nobody else makes the copy again, and a test
// that must change the copy for a moment (and put it back) does it under this lock.
class TSharedDemoInstallerLock {
 public:
  TSharedDemoInstallerLock() : folder_(FETCHWELL_TEST_CACHE_DIR) {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);  // servers running as another user read it too
    fd_ = ::open((folder_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock " + folder_ + "/.lock");
    }
  }
  ~TSharedDemoInstallerLock() { ::close(fd_); }
  TSharedDemoInstallerLock(const TSharedDemoInstallerLock&) = delete;
  TSharedDemoInstallerLock& operator=(const TSharedDemoInstallerLock&) = delete;

  // Makes the copy when it is missing or no longer matches; returns its path.
  std::string Ready() const {
    const std::string path = folder_ + "/" + std::string(TargetFileName);
    if (!MatchesTheDemoGenerator(path)) {
      WriteDemoInstaller(path + ".part");
      std::filesystem::rename(path + ".part", path);
    }
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

// The path of the shared copy; throws when it cannot be made. Never write to it.
inline std::string SharedDemoInstaller() {
  const TSharedDemoInstallerLock lock;
  return lock.Ready();
}

}  // namespace fetchwell::test
