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
// The map is written whole only at creation; afterwards a block's data is written first and
// its single "2" second, so a stop between the two leaves the block missing on disk.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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
  explicit TPartialFile(std::string partialPath, const TTarget& target = TTarget::BuiltIn());

  // Opens the file, creating a fresh one when none exists or when its size text does not
  // describe this target. A file that cannot be opened, or whose trailer is not one of this
  // target, is left as it is and reported with TPartialFileError. Holds the file's lock until
  // FinishFile or destruction.
  void OpenPartialFile();

  // Writes a verified block: the stream whole, from its first byte, at startPos (its aligned
  // part with direct I/O where possible), then the block's "2" in the status map. Throws
  // TPartialFileError when either write fails or the block does not fit this target.
  void StoreBlock(const TMemoryStream& stream, int64_t startPos, int32_t blockNo);

  // Completes a fully stored file: renames it to FinalPath() without replacing anything,
  // cuts it to the target size, closes it. Never throws.
  TFinishOutcome FinishFile() noexcept;

  // The on-disk state: "0"/"2" per block, updated by StoreBlock.
  std::string StatusMap() const { return statusMap_; }
  int32_t StoredCount() const { return storedCount_; }
  // Bytes of the stored blocks: where the save thread's received counter starts.
  int64_t Received() const { return received_; }
  int32_t TrailerLength() const { return trailerLength_; }
  const std::string& PartialPath() const { return partialPath_; }
  // PartialPath without its final ".sl"; unchanged when it does not end in ".sl".
  std::string FinalPath() const;
  bool IsOpen() const { return file_.IsOpen(); }
  const TTarget& Target() const { return target_; }

 private:
  // Opens partialPath_ into file_; a failure becomes a TPartialFileError.
  void OpenFile(TFileMode mode);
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
  int64_t ExpectedFileSize() const;

  std::string partialPath_;
  TTarget target_;
  TFileStream file_;
  std::string statusMap_;
  int32_t trailerLength_ = 0;
  int32_t storedCount_ = 0;
  int64_t received_ = 0;
};

}  // namespace fetchwell
