/*
 * Decides what holds the target's final name before a download starts, completing finishes that
 * were cut short and checking any file already there. SettleTarget runs RecoverInterruptedFinish
 * first, which looks at the final name's size through TFinishFiles. If nothing is there it turns
 * to the partial file; a size equal to a partial file's goes to FinishLeftover; any other size
 * gives Absent. Only when recovery gives Absent and something still holds the name does
 * CheckFinishedFile read it block by block. Wrong and BlockList build problem texts that name the
 * file.
 */
#include "shell/TFinishRecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/TPartialFile.h"
#include "integrity/uFileMD5.h"
#include "platform/TFileSystem.h"
#include "platform/TMemoryStream.h"

namespace fetchwell {
namespace {

TTargetCheck Wrong(const std::string& path, const std::string& what) {
  return {TTargetState::Wrong, "the file \"" + path + "\" is not the finished download: " + what,
          false};
}

// Example: blocks 3, 7, 9, 12, 15, 20 and 22 give "blocks 3, 7, 9, 12, 15 and 2 more do not match
// the digest table", and a single block 4 gives "block 4 does not match...".
std::string BlockList(const std::vector<int32_t>& blockNos) {
  std::string text = blockNos.size() == 1 ? "block " : "blocks ";
  for (size_t i = 0; i < blockNos.size() && i < 5; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(blockNos[i]);
  }
  if (blockNos.size() > 5) text += " and " + std::to_string(blockNos.size() - 5) + " more";
  return text + (blockNos.size() == 1 ? " does" : " do") + " not match the digest table";
}

int64_t LstatRegularSize(const std::string& path) {
  struct stat info {};
  // lstat reports on the link itself, so a symbolic link at the name gives -2, as does any error
  // other than ENOENT.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? -1 : -2;
  return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -2;
}

// A finish broken off after its rename: the final name with the whole trailer behind it.
TTargetCheck FinishLeftover(const std::string& finalPath, const TTarget& target,
                            const TFileOpener& opener) {
  TPartialFile leftover(finalPath, target, opener);
  try {
    // Any TPartialFileError raised while opening becomes a Wrong result carrying its reason.
    leftover.OpenExistingOnly();
  } catch (const TPartialFileError& error) {
    return Wrong(finalPath, "it is as long as a partial file, but " + error.Reason());
  }
  if (leftover.StoredCount() != target.BlockCount) {
    return Wrong(finalPath, "it is a partial file with only " +
                                std::to_string(leftover.StoredCount()) + " of " +
                                std::to_string(target.BlockCount) + " blocks stored");
  }
  if (const auto failing = leftover.StoredBlocksFailingTheirDigest(); !failing.empty()) {
    return Wrong(finalPath, "it is a partial file, but its " + BlockList(failing));
  }
  // FinishInPlace is the only step here that changes the file, so every earlier Wrong result
  // leaves the file as it was found.
  const TFinishOutcome outcome = leftover.FinishInPlace();
  if (!outcome.Ok) return Wrong(finalPath, outcome.Error);
  return {TTargetState::Complete, "", true};
}

// Every block stored, but the finish never ran (or never got as far as the rename).
TTargetCheck FinishStoredPartial(const std::string& finalPath, const TTarget& target,
                                 const TFileOpener& opener) {
  // The partial file lives at the final name plus PartialSuffix.
  TPartialFile partial(finalPath + std::string(PartialSuffix), target, opener);
  try {
    partial.OpenExistingOnly();
  } catch (const TPartialFileError&) {
    return {};  // the download opens it and says what is wrong
  }
  // A partial file that still lacks blocks gives Absent with no problem, leaving it for the
  // download to resume.
  if (partial.StoredCount() != target.BlockCount) return {};
  if (const auto failing = partial.StoredBlocksFailingTheirDigest(); !failing.empty()) {
    try {
      // Failing blocks are forgotten so the download fetches them again, and the result stays
      // Absent. If forgetting fails, its message becomes the problem.
      partial.ForgetBlocks(failing);
    } catch (const TPartialFileError& error) {
      return {TTargetState::Absent, error.what(), false};
    }
    return {};
  }
  const TFinishOutcome outcome = partial.FinishFile();
  if (!outcome.Ok) return {TTargetState::Absent, outcome.Error, false};
  return {TTargetState::Complete, "", true};
}

}  // namespace

TFinishFiles SystemFinishFiles() {
  return {PosixFileOpener(), LstatRegularSize};
}

TTargetCheck RecoverInterruptedFinish(const std::string& finalPath, const TTarget& target,
                                      const TFinishFiles& files) {
  // A value of -2 never equals an expected size, so it falls through to Absent and SettleTarget
  // passes the name on to CheckFinishedFile.
  const int64_t size = files.RegularSize(finalPath);
  if (size == -1) return FinishStoredPartial(finalPath, target, files.Open);
  // shape serves here only to compute a partial file's length for this target.
  const TPartialFile shape(finalPath, target, files.Open);
  if (size == shape.ExpectedFileSize()) return FinishLeftover(finalPath, target, files.Open);
  return {};
}

TTargetCheck CheckFinishedFile(const std::string& finalPath, const TTarget& target) {
  // O_NONBLOCK: a FIFO at the name must not make the check wait for a writer.
  const int fd = ::open(finalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the name is a symbolic link.
    if (errno == ELOOP) return Wrong(finalPath, "it is a symbolic link, which is never followed");
    if (errno == ENOENT) return {};
    return Wrong(finalPath, std::string("it cannot be opened: ") + std::strerror(errno));
  }
  // Closer closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Wrong(finalPath, "it is not a regular file");
  }
  if (info.st_size != target.FileSize) {
    return Wrong(finalPath, "it is " + std::to_string(info.st_size) + " bytes long, not " +
                                std::to_string(target.FileSize));
  }
  TFileMD5 digests(target.DigestTable);
  TMemoryStream block;
  block.Reserve(target.BlockSize);
  std::vector<int32_t> failing;
  // A digest mismatch does not stop the loop, so every failing block gets listed. A read failure
  // ends the check at once.
  for (int32_t blockNo = 1; blockNo <= target.BlockCount; ++blockNo) {
    block.SetSize(target.BlockLength(blockNo));
    if (!ReadFullyAt(fd, block.Data(), block.Size(), target.BlockStart(blockNo))) {
      return Wrong(finalPath, "block " + std::to_string(blockNo) + " cannot be read");
    }
    if (!digests.CheckBlock(block, blockNo)) failing.push_back(blockNo);
  }
  if (!failing.empty()) return Wrong(finalPath, "its " + BlockList(failing));
  // Recovered stays false because nothing was changed.
  return {TTargetState::Complete, "", false};
}

TTargetCheck SettleTarget(const std::string& finalPath, const TTarget& target) {
  TTargetCheck recovery = RecoverInterruptedFinish(finalPath, target);
  if (recovery.State != TTargetState::Absent) return recovery;
  // With nothing at the final name, the Absent recovery is returned as it is, keeping any problem
  // it carries. A link or other non-regular entry goes on to the check, which reports it as Wrong.
  if (LstatRegularSize(finalPath) == -1) return recovery;
  return CheckFinishedFile(finalPath, target);
}

}  // namespace fetchwell
