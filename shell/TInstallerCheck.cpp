/*
 * Verifies an installer file against the target's size and digest table, and remembers files that
 * passed so a later Verify of the same file skips the reading. Verify opens and stats the file
 * once and hands that same descriptor to VerifyBlocks, so the bytes checked belong to the file
 * whose identity is reported. verified_ is consulted and updated under the mutex, while the
 * reading happens outside it.
 */
#include "shell/TInstallerCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "integrity/uFileMD5.h"
#include "platform/TFileSystem.h"
#include "platform/TMemoryStream.h"

namespace fetchwell {

namespace {

class TFileDescriptor {
 public:
  explicit TFileDescriptor(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TFileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TInstallerCheck::TInstallerCheck(const TTarget& target) : target_(target) {}

TInstallerVerdict TInstallerCheck::Verify(const std::string& path, const std::atomic<bool>* cancel,
                                          TFileIdentity* identity) {
  const TFileDescriptor file(path);
  struct stat info {};
  // A failed open, a failed fstat and a non-regular file all count as Missing.
  if (file.Get() < 0 || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return TInstallerVerdict::Missing;
  }
  if (info.st_size != target_.FileSize) return TInstallerVerdict::WrongSize;

  const TFileIdentity key = IdentityFromStat(info);
  // identity is filled even when the block check later fails or is cancelled.
  if (identity != nullptr) *identity = key;
  {
    const std::lock_guard lock(verifiedMutex_);
    if (verified_.count(key) != 0) return TInstallerVerdict::Verified;
  }
  const TInstallerVerdict verdict = VerifyBlocks(file.Get(), cancel);
  if (verdict == TInstallerVerdict::Verified) {
    const std::lock_guard lock(verifiedMutex_);
    // Only a Verified result is remembered, so a cancelled or failed check reads the file again
    // next time.
    verified_.insert(key);
  }
  return verdict;
}

TInstallerVerdict TInstallerCheck::VerifyBlocks(int fd, const std::atomic<bool>* cancel) const {
  TFileMD5 digests(target_.DigestTable);
  // A table whose digest count differs from the block count is judged DamagedBlock before anything
  // is read.
  if (digests.Count() != target_.BlockCount) return TInstallerVerdict::DamagedBlock;
  TMemoryStream block;
  block.Reserve(target_.BlockSize);
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    // cancel is polled before each block, so a cancellation takes effect after at most one more
    // block read.
    if (cancel != nullptr && cancel->load()) return TInstallerVerdict::Cancelled;
    block.SetSize(target_.BlockLength(blockNo));
    if (!ReadFullyAt(fd, block.Data(), block.Size(), target_.BlockStart(blockNo))) {
      return TInstallerVerdict::Unreadable;
    }
    if (!digests.CheckBlock(block, blockNo)) return TInstallerVerdict::DamagedBlock;
  }
  return TInstallerVerdict::Verified;
}

bool MakeOwnerExecutable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  if ((info.st_mode & S_IXUSR) != 0) return true;
  // The permission and special bits are kept and only the owner's execute bit is added: 0644
  // becomes 0744.
  return chmod(path.c_str(), (info.st_mode & 07777) | S_IXUSR) == 0;
}

}  // namespace fetchwell
