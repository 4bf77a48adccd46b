#include "engine/TPartialFile.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "integrity/uFileMD5.h"

namespace fetchwell {
namespace {

constexpr int64_t kSizeTextWidth = 19;
constexpr int64_t kLengthTextWidth = 5;

// A strict decimal conversion: the whole text, an optional "-", digits, no overflow.
bool ParseInt64(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && ptr == end;
}

// Shows a byte of a damaged trailer readably in an error text.
std::string Quote(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) {
    if (std::isprint(static_cast<unsigned char>(c))) {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      shown += hex;
    }
  }
  return shown + "\"";
}

}  // namespace

std::string ZeroPad(uint8_t width, int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

TPartialFileError::TPartialFileError(const std::string& path, const std::string& reason)
    : std::runtime_error("cannot use the partial file \"" + path + "\": " + reason),
      path_(path),
      reason_(reason) {}

TPartialFile::TPartialFile(std::string partialPath, const TTarget& target, TFileOpener opener)
    : partialPath_(std::move(partialPath)), target_(target), opener_(std::move(opener)) {}

std::string TPartialFile::TrailerLengthText() const {
  return ZeroPad(kLengthTextWidth, target_.BlockCount + kLengthTextWidth + kSizeTextWidth);
}

int64_t TPartialFile::ExpectedFileSize() const {
  return MapOffset() + target_.BlockCount + kLengthTextWidth + kSizeTextWidth;
}

std::string TPartialFile::FinalPath() const {
  const std::string_view suffix = PartialSuffix;
  if (partialPath_.size() > suffix.size() && partialPath_.ends_with(suffix)) {
    return partialPath_.substr(0, partialPath_.size() - suffix.size());
  }
  return partialPath_;
}

void TPartialFile::ResetState() {
  statusMap_.clear();
  pending_.clear();
  pendingBytes_ = 0;
  trailerLength_ = 0;
  storedCount_ = 0;
  received_ = 0;
}

void TPartialFile::OpenPartialFile() {
  if (file_) throw TPartialFileError(partialPath_, "it is already open");
  ResetState();
  try {
    file_ = opener_(partialPath_, TFileMode::OpenExisting);
  } catch (const TFileError& error) {
    if (error.Code() != ENOENT) throw TPartialFileError(partialPath_, error.what());
    CreatePartialFile();
    return;
  }
  if (!SizeTextDescribesTarget()) {
    // Not a partial file of this target at all: start over in its place.
    ReplaceWithFreshFile();
    return;
  }
  ReadTrustedTrailer();
}

void TPartialFile::OpenExistingOnly() {
  if (file_) throw TPartialFileError(partialPath_, "it is already open");
  ResetState();
  OpenFile(TFileMode::OpenExisting);
  if (!SizeTextDescribesTarget()) {
    RefuseAndClose("its last " + std::to_string(kSizeTextWidth) +
                   " bytes are not the size text of this download");
  }
  ReadTrustedTrailer();
}

void TPartialFile::OpenFile(TFileMode mode) {
  try {
    file_ = opener_(partialPath_, mode);
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
}

void TPartialFile::CreatePartialFile() {
  OpenFile(TFileMode::CreateReplacing);
  LayOutFreshFile();
  try {
    // The new name is made durable, so synced blocks are never lost with a vanished entry.
    file_->SyncFolder();
  } catch (const TFileError& error) {
    RefuseAndClose(error.what());
  }
}

// Fills the (empty, locked) file with the fresh layout. On failure the file is removed, so
// that a half-made file never blocks the next attempt.
void TPartialFile::LayOutFreshFile() {
  statusMap_.assign(static_cast<size_t>(target_.BlockCount), '0');
  const std::string trailer =
      statusMap_ + TrailerLengthText() + ZeroPad(kSizeTextWidth, target_.FileSize);
  trailerLength_ = static_cast<int32_t>(trailer.size());
  storedCount_ = 0;
  received_ = 0;
  pending_.clear();
  pendingBytes_ = 0;
  try {
    // One byte short of the whole file: the trailer write past it leaves the gap byte unwritten.
    file_->SetSize(target_.FileSize + trailerLength_);
    file_->WriteAt(MapOffset(), trailer.data(), trailerLength_);
  } catch (const TFileError& error) {
    file_->RemoveName();
    file_.reset();
    throw TPartialFileError(partialPath_, error.what());
  }
}

void TPartialFile::RefuseAndClose(const std::string& reason) {
  file_.reset();  // drops the lock; the file itself is left untouched
  throw TPartialFileError(partialPath_, reason);
}

void TPartialFile::ReadTrailerBytes(int64_t offset, std::string& bytes) {
  try {
    file_->ReadAt(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
  } catch (const TFileError& error) {
    RefuseAndClose(std::string("its status trailer cannot be read: ") + error.what());
  }
}

int64_t TPartialFile::SizeOrRefuse() {
  try {
    return file_->Size();
  } catch (const TFileError& error) {
    RefuseAndClose(error.what());
  }
}

bool TPartialFile::SizeTextDescribesTarget() {
  const int64_t size = SizeOrRefuse();
  // Too short for a size text: a file whose creation a power loss cut short (its name was
  // durable, its bytes not yet). It holds no progress, so it is replaced like any other.
  if (size < kSizeTextWidth) return false;
  std::string sizeText(kSizeTextWidth, '\0');
  ReadTrailerBytes(size - kSizeTextWidth, sizeText);
  int64_t statedSize = 0;
  return ParseInt64(sizeText, statedSize) && statedSize == target_.FileSize;
}

void TPartialFile::ReplaceWithFreshFile() {
  try {
    file_->Truncate(0);
  } catch (const TFileError& error) {
    RefuseAndClose(std::string("it cannot be replaced by a fresh file: ") + error.what());
  }
  LayOutFreshFile();
}

void TPartialFile::ReadTrustedTrailer() {
  const int64_t size = SizeOrRefuse();
  if (size != ExpectedFileSize()) {
    RefuseAndClose("the file is " + std::to_string(size) + " bytes long, not the " +
                   std::to_string(ExpectedFileSize()) +
                   " bytes of a partial file of this download");
  }
  const std::string expectedLength = TrailerLengthText();
  std::string lengthText(kLengthTextWidth, '\0');
  ReadTrailerBytes(size - kSizeTextWidth - kLengthTextWidth, lengthText);
  if (lengthText != expectedLength) {
    RefuseAndClose("its trailer length field reads " + Quote(lengthText) + ", not " +
                   Quote(expectedLength));
  }
  std::string map(static_cast<size_t>(target_.BlockCount), '\0');
  ReadTrailerBytes(MapOffset(), map);
  int32_t stored = 0;
  int64_t storedBytes = 0;
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    const char status = map[blockNo - 1];
    if (status == '2') {
      ++stored;
      storedBytes += target_.BlockLength(blockNo);
    } else if (status != '0') {
      RefuseAndClose("its status map holds " + Quote(std::string_view(&status, 1)) + " for block " +
                     std::to_string(blockNo) + ", where only \"0\" or \"2\" belong");
    }
  }
  statusMap_ = std::move(map);
  trailerLength_ = std::stoi(expectedLength);
  storedCount_ = stored;
  received_ = storedBytes;
}

void TPartialFile::StoreBlock(const TMemoryStream& stream, int64_t startPos, int32_t blockNo) {
  if (!file_) throw TPartialFileError(partialPath_, "it is not open");
  if (blockNo < 1 || blockNo > target_.BlockCount || startPos < 0 ||
      startPos + stream.Size() > target_.FileSize) {
    // Such a write would land in the trailer or beyond it.
    throw TPartialFileError(partialPath_, "block " + std::to_string(blockNo) + " of " +
                                              std::to_string(stream.Size()) + " bytes at " +
                                              std::to_string(startPos) + " does not fit the file");
  }
  try {
    // The aligned bulk bypasses the page cache (copying into it can cost more than the disk);
    // only the last block's short tail, if any, goes through the cache.
    const int64_t size = stream.Size();
    const int64_t direct = size - size % TFileStream::kDirectAlignment;
    file_->WriteAtDirect(startPos, stream.Data(), direct);
    file_->WriteAt(startPos + direct, stream.Data() + direct, size - direct);
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
  char& status = statusMap_[blockNo - 1];
  if (status != '2') {
    status = '2';
    ++storedCount_;
    received_ += target_.BlockLength(blockNo);
  }
  // Written again (the same block handed in twice): its "2" still waits for the sync.
  pending_.push_back(blockNo);
  pendingBytes_ += stream.Size();
}

void TPartialFile::CommitStored() {
  if (pending_.empty()) return;
  if (!file_) throw TPartialFileError(partialPath_, "it is not open");
  try {
    file_->SyncData();
    for (const int32_t blockNo : pending_)
      file_->WriteAt(MapOffset() + blockNo - 1, "2", 1);
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
  pending_.clear();
  pendingBytes_ = 0;
}

std::vector<int32_t> TPartialFile::StoredBlocksFailingTheirDigest() const {
  std::vector<int32_t> failing;
  if (!file_) return failing;
  TFileMD5 digests(target_.DigestTable);
  TMemoryStream block;
  block.Reserve(target_.BlockSize);
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    if (statusMap_[blockNo - 1] != '2') continue;
    block.SetSize(target_.BlockLength(blockNo));
    try {
      file_->ReadAt(target_.BlockStart(blockNo), block.Data(), block.Size());
    } catch (const TFileError&) {
      failing.push_back(blockNo);
      continue;
    }
    if (!digests.CheckBlock(block, blockNo)) failing.push_back(blockNo);
  }
  return failing;
}

void TPartialFile::ForgetBlocks(const std::vector<int32_t>& blockNos) {
  if (!file_) throw TPartialFileError(partialPath_, "it is not open");
  try {
    for (const int32_t blockNo : blockNos)
      file_->WriteAt(MapOffset() + blockNo - 1, "0", 1);
    file_->SyncData();
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
  for (const int32_t blockNo : blockNos) {
    char& status = statusMap_.at(static_cast<size_t>(blockNo) - 1);
    if (status != '2') continue;
    status = '0';
    --storedCount_;
    received_ -= target_.BlockLength(blockNo);
  }
}

std::string TPartialFile::WhyNotInPlace() const {
  return file_ ? file_->WhyNotInPlace() : "it is not open";
}

TFinishOutcome TPartialFile::FinishFile() noexcept {
  TFinishOutcome outcome;
  try {
    outcome.FinalPath = FinalPath();
    const std::string quoted = "\"" + partialPath_ + "\"";
    if (!file_) {
      outcome.Error = "cannot finish " + quoted + ": it is not open";
      return outcome;
    }
    if (storedCount_ != target_.BlockCount) {
      outcome.Error = "cannot finish " + quoted + ": only " + std::to_string(storedCount_) +
                      " of " + std::to_string(target_.BlockCount) + " blocks are stored";
      return outcome;
    }
    if (outcome.FinalPath == partialPath_) {
      outcome.Error = "cannot finish " + quoted + ": its name does not end in \"" +
                      std::string(PartialSuffix) + "\"";
      return outcome;
    }
    // Every "2" durable before the name changes: the file under the final name must prove
    // itself complete if the cut never happens.
    CommitStored();
    file_->Sync();
    try {
      file_->RenameNoReplace(outcome.FinalPath);
    } catch (const TFileError& error) {
      outcome.Error = error.what();
      file_.reset();  // drops the lock so a later run can finish it
      return outcome;
    }
    // The rename durable before the cut: a cut under the partial name would lose the trailer.
    file_->SyncFolder();
    CutAndClose(outcome);
  } catch (const std::exception& error) {
    outcome.Error = error.what();
    file_.reset();
  } catch (...) {
    outcome.Error = "cannot finish \"" + partialPath_ + "\": unknown error";
    file_.reset();
  }
  return outcome;
}

TFinishOutcome TPartialFile::FinishInPlace() noexcept {
  TFinishOutcome outcome;
  outcome.FinalPath = partialPath_;
  try {
    if (!file_ || storedCount_ != target_.BlockCount || !pending_.empty()) {
      outcome.Error = "cannot finish \"" + partialPath_ + "\" in place: not every block is stored";
      return outcome;
    }
    CutAndClose(outcome);
  } catch (const std::exception& error) {
    outcome.Error = error.what();
    file_.reset();
  }
  return outcome;
}

void TPartialFile::CutAndClose(TFinishOutcome& outcome) {
  // A failed cut leaves the whole file, trailer and all, under the final name: the next start
  // finishes it in place.
  file_->Truncate(target_.FileSize);
  file_->Sync();
  file_->SyncFolder();
  file_->Close();
  file_.reset();
  outcome.Ok = true;
}

}  // namespace fetchwell
