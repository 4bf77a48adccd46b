// The partial download file: the target's bytes while the download is incomplete, with the
// block status trailer that lets a later run resume.
//
// Layout (offsets for the built-in target; F = FileSize, B = BlockCount):
//
//   offset      length  content
//   0           F       data area; block k at its offset in the target, unstored blocks zero
//   F           1       gap byte, never written (0)
//   F+1         B       status map, block k at F+k: "0" missing, "2" stored
//   F+1+B       5       trailer length ZeroPad(5, B+24), "00729"
//   F+1+B+5     19      file size ZeroPad(19, F), "0000000000739053359"
//
//   built-in: F = 739053359, B = 705, map at 739053360, length field at 739054065, size text
//   at 739054070, whole file 739054089 bytes. The trailer length counts map + 5 + 19 bytes,
//   not the gap byte.
//
// The map is written whole only at creation. A stored block's data is written first and made
// durable by a sync; only then is its single "2" written, so a stop or a power loss at any
// moment never leaves a "2" over data that is not on the disk. Syncs are batched: the store
// step writes the data, CommitStored syncs every block written since and writes their "2"s.
//
// Finishing order, each step recoverable by the next start (RecoverInterruptedFinish):
//   commit and sync (every "2" durable)  ->  a partial file with every block stored
//   rename to the final name, sync the folder  ->  the final name, still with its trailer
//   cut the trailer, sync the file  ->  the finished file
// The cut comes after the rename is durable: a cut partial file has lost the only record of
// which blocks are good and would be taken for a damaged one.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/uConsts.h"
#include "platform/TFileStream.h"
#include "platform/TMemoryStream.h"

namespace fetchwell {

// Decimal text of value, left-filled with "0" to width characters; longer texts unchanged.
std::string ZeroPad(uint8_t width, int64_t value);

// The partial file cannot be opened, created, trusted or written.
class TPartialFileError : public std::runtime_error {
 public:
  TPartialFileError(const std::string& path, const std::string& reason);
  const std::string& Path() const { return path_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// What FinishFile achieved. On failure the error names the file and the reason, and the
// completed data is still in place: under the partial name with its trailer when the rename
// failed, so a later open finds every block stored.
struct TFinishOutcome {
  bool Ok = false;
  std::string FinalPath;
  std::string Error;
};

// Owned and used by one thread at a time (the save thread once it runs): no locking inside.
class TPartialFile {
 public:
  explicit TPartialFile(std::string partialPath, const TTarget& target = TTarget::BuiltIn(),
                        TFileOpener opener = PosixFileOpener());

  // Opens the file, creating a fresh one when none exists or when its size text does not
  // describe this target. A file that cannot be opened (a symbolic link or anything but a
  // regular file included), or whose trailer is not one of this target, is left as it is and
  // reported with TPartialFileError. Holds the file's lock until FinishFile or destruction.
  void OpenPartialFile();
  // Opens an existing file only when it is exactly a partial file of this target; never
  // creates, replaces or changes anything. Throws TPartialFileError with the reason.
  void OpenExistingOnly();

  // Writes a verified block: the stream whole, from its first byte, at startPos (its aligned
  // part with direct I/O where possible). Its "2" waits for CommitStored. Throws
  // TPartialFileError when the write fails or the block does not fit this target.
  void StoreBlock(const TMemoryStream& stream, int64_t startPos, int32_t blockNo);
  // Makes the blocks written since the last commit durable (sync), then writes their "2"s.
  // Throws TPartialFileError; the "2"s of a failed commit are not written.
  void CommitStored();
  // Blocks written whose "2" waits for CommitStored, and their bytes.
  int32_t PendingCount() const { return static_cast<int32_t>(pending_.size()); }
  int64_t PendingBytes() const { return pendingBytes_; }

  // Completes a fully stored file: commits, syncs, renames it to FinalPath() without replacing
  // anything, syncs the folder, cuts it to the target size, syncs it and closes it. Never
  // throws.
  TFinishOutcome FinishFile() noexcept;
  // Completes a file that already carries the final name with its trailer (a finish broken off
  // after the rename): cuts, syncs the file and its folder, closes. Never throws.
  TFinishOutcome FinishInPlace() noexcept;

  // Stored blocks whose data does not match its digest (read back from the file).
  std::vector<int32_t> StoredBlocksFailingTheirDigest() const;
  // Marks blocks missing again, on disk (synced) and here.
  void ForgetBlocks(const std::vector<int32_t>& blockNos);

  // Empty while the partial name still leads to the open file; otherwise what became of it.
  std::string WhyNotInPlace() const;

  // "0"/"2" per block: "2" once the block's data is written (its "2" on disk may still wait
  // for CommitStored).
  std::string StatusMap() const { return statusMap_; }
  int32_t StoredCount() const { return storedCount_; }
  // Bytes of the stored blocks: where the save thread's received counter starts.
  int64_t Received() const { return received_; }
  int32_t TrailerLength() const { return trailerLength_; }
  const std::string& PartialPath() const { return partialPath_; }
  // PartialPath without its final ".sl"; unchanged when it does not end in ".sl".
  std::string FinalPath() const;
  bool IsOpen() const { return file_ != nullptr; }
  const TTarget& Target() const { return target_; }
  // The size of a partial file of this target: data, gap byte and trailer.
  int64_t ExpectedFileSize() const;

 private:
  // Opens partialPath_ into file_; a failure becomes a TPartialFileError.
  void OpenFile(TFileMode mode);
  void ResetState();
  void CreatePartialFile();
  void LayOutFreshFile();
  bool SizeTextDescribesTarget();
  void ReplaceWithFreshFile();
  void ReadTrustedTrailer();
  int64_t SizeOrRefuse();
  void ReadTrailerBytes(int64_t offset, std::string& bytes);
  // Closes the file untouched and throws TPartialFileError with the reason.
  [[noreturn]] void RefuseAndClose(const std::string& reason);
  int64_t MapOffset() const { return target_.FileSize + 1; }
  std::string TrailerLengthText() const;
  // Cut, sync, folder sync and close of a file that carries the final name.
  void CutAndClose(TFinishOutcome& outcome);

  std::string partialPath_;
  TTarget target_;
  TFileOpener opener_;
  std::unique_ptr<TFile> file_;
  std::string statusMap_;
  std::vector<int32_t> pending_;  // written, "2" not yet on disk
  int64_t pendingBytes_ = 0;
  int32_t trailerLength_ = 0;
  int32_t storedCount_ = 0;
  int64_t received_ = 0;
};

}  // namespace fetchwell
