#include "engine/TPartialFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fetchwell {
namespace {

constexpr int64_t kSizeTextWidth = 19;
constexpr int64_t kLengthTextWidth = 5;

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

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

// Moves oldPath to newPath unless newPath exists; 0 or the errno of the failure.
int RenameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // The file system cannot rename without replacing: a hard link refuses an existing name.
  if (::link(oldPath.c_str(), newPath.c_str()) != 0) return errno;
  if (::unlink(oldPath.c_str()) != 0) {
    const int error = errno;
    // Two names on one file would let a later fresh partial file overwrite the finished one.
    ::unlink(newPath.c_str());
    return error;
  }
  return 0;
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

TPartialFile::TPartialFile(std::string partialPath, const TTarget& target)
    : partialPath_(std::move(partialPath)), target_(target) {}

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

void TPartialFile::OpenPartialFile() {
  if (file_.IsOpen()) throw TPartialFileError(partialPath_, "it is already open");
  statusMap_.clear();
  trailerLength_ = 0;
  storedCount_ = 0;
  received_ = 0;
  if (!FileExists(partialPath_)) {
    CreatePartialFile();
    return;
  }
  OpenFile(TFileMode::OpenExisting);
  if (!SizeTextDescribesTarget()) {
    // Not a partial file of this target at all: start over in its place.
    ReplaceWithFreshFile();
    return;
  }
  ReadTrustedTrailer();
}

void TPartialFile::OpenFile(TFileMode mode) {
  try {
    file_ = TFileStream(partialPath_, mode);
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
}

void TPartialFile::CreatePartialFile() {
  OpenFile(TFileMode::CreateReplacing);
  LayOutFreshFile();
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
  try {
    // One byte short of the whole file: the trailer write past it leaves the gap byte unwritten.
    file_.SetSize(target_.FileSize + trailerLength_);
    file_.WriteAt(MapOffset(), trailer.data(), trailerLength_);
  } catch (const TFileError& error) {
    ::unlink(partialPath_.c_str());
    file_ = TFileStream();
    throw TPartialFileError(partialPath_, error.what());
  }
}

void TPartialFile::RefuseAndClose(const std::string& reason) {
  file_ = TFileStream();  // drops the lock; the file itself is left untouched
  throw TPartialFileError(partialPath_, reason);
}

void TPartialFile::ReadTrailerBytes(int64_t offset, std::string& bytes) {
  try {
    file_.ReadAt(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
  } catch (const TFileError& error) {
    RefuseAndClose(std::string("its status trailer cannot be read: ") + error.what());
  }
}

int64_t TPartialFile::SizeOrRefuse() {
  try {
    return file_.Size();
  } catch (const TFileError& error) {
    RefuseAndClose(error.what());
  }
}

bool TPartialFile::SizeTextDescribesTarget() {
  const int64_t size = SizeOrRefuse();
  if (size < kSizeTextWidth) {
    RefuseAndClose("the file is " + std::to_string(size) +
                   " bytes long, too short to hold a status trailer");
  }
  std::string sizeText(kSizeTextWidth, '\0');
  ReadTrailerBytes(size - kSizeTextWidth, sizeText);
  int64_t statedSize = 0;
  return ParseInt64(sizeText, statedSize) && statedSize == target_.FileSize;
}

void TPartialFile::ReplaceWithFreshFile() {
  try {
    file_.Truncate(0);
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
  if (!file_.IsOpen()) throw TPartialFileError(partialPath_, "it is not open");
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
    file_.WriteAtDirect(startPos, stream.Data(), direct);
    file_.WriteAt(startPos + direct, stream.Data() + direct, size - direct);
    file_.WriteAt(MapOffset() + blockNo - 1, "2", 1);
  } catch (const TFileError& error) {
    throw TPartialFileError(partialPath_, error.what());
  }
  char& status = statusMap_[blockNo - 1];
  if (status != '2') {
    status = '2';
    ++storedCount_;
    received_ += target_.BlockLength(blockNo);
  }
}

TFinishOutcome TPartialFile::FinishFile() noexcept {
  TFinishOutcome outcome;
  try {
    outcome.FinalPath = FinalPath();
    const std::string quoted = "\"" + partialPath_ + "\"";
    if (!file_.IsOpen()) {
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
    // Renaming first: a failed rename leaves a complete partial file that a later run finishes.
    if (const int error = RenameNoReplace(partialPath_, outcome.FinalPath); error != 0) {
      outcome.Error =
          "cannot rename " + quoted + " to \"" + outcome.FinalPath + "\": " + std::strerror(error);
      file_ = TFileStream();  // drops the lock so a later run can finish it
      return outcome;
    }
    try {
      file_.Truncate(target_.FileSize);
    } catch (const TFileError& error) {
      // Put the whole file back under the partial name, trailer and all.
      RenameNoReplace(outcome.FinalPath, partialPath_);
      file_ = TFileStream();
      outcome.Error = std::string("cannot cut the finished file: ") + error.what();
      return outcome;
    }
    file_.Close();
    outcome.Ok = true;
  } catch (const std::exception& error) {
    outcome.Error = error.what();
  } catch (...) {
    outcome.Error = "cannot finish \"" + partialPath_ + "\": unknown error";
  }
  return outcome;
}

}  // namespace fetchwell
