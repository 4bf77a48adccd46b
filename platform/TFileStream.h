// A POSIX file held with an exclusive lock, read and written at explicit offsets.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fetchwell {

// Every failure of a file operation; the message names the file and the system's reason.
class TFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TFileMode {
  OpenExisting,     // the file must exist
  CreateReplacing,  // created with mode 0644, or emptied when it exists
};

// Owns one file descriptor. The exclusive flock is taken at open and held until Close, so a
// second open of the same file, from this process or another, is refused: that is how one
// download keeps the file to itself. Where the file system allows, a second, unlocked
// descriptor with O_DIRECT serves WriteAtDirect.
class TFileStream {
 public:
  TFileStream() = default;
  TFileStream(const std::string& path, TFileMode mode);
  ~TFileStream();
  TFileStream(TFileStream&& other) noexcept;
  TFileStream& operator=(TFileStream&& other) noexcept;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  int64_t Size() const;
  // Claims the space up to size (the blocks are reserved, so a full disk shows now rather
  // than mid-download); shrinks like Truncate when size is below the current size.
  void SetSize(int64_t size);
  // Cuts (or extends sparsely) the file to exactly size bytes.
  void Truncate(int64_t size);

  // Reads exactly count bytes at offset; running into the end of the file is an error.
  void ReadAt(int64_t offset, void* data, int64_t count) const;
  // Writes all count bytes at offset, growing the file as needed.
  void WriteAt(int64_t offset, const void* data, int64_t count);
  // Like WriteAt, but past the page cache when offset, count and data are all multiples of
  // kDirectAlignment and the file has a direct descriptor; otherwise exactly WriteAt. True
  // when the bytes went the direct way.
  bool WriteAtDirect(int64_t offset, const void* data, int64_t count);
  bool HasDirectDescriptor() const { return directFd_ >= 0; }

  // What O_DIRECT transfers must be aligned to: a page, and every common logical block size.
  static constexpr int64_t kDirectAlignment = 4096;

  // Closes the file and so drops the lock; reports a failed close (on some file systems the
  // last write errors only show here). Closing a closed stream does nothing.
  void Close();

 private:
  [[noreturn]] void Fail(const std::string& what, int error) const;
  void OpenDirect();
  void DropDirect();

  int fd_ = -1;
  int directFd_ = -1;  // -1 where the file system refuses O_DIRECT
  std::string path_;
};

}  // namespace fetchwell
