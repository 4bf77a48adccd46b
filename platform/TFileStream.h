// A POSIX file held with an exclusive lock, read and written at explicit offsets, synced on
// request and renamed only while it is still the file behind its name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace fetchwell {

// Every failure of a file operation; the message names the file and the system's reason.
class TFileError : public std::runtime_error {
 public:
  explicit TFileError(const std::string& what, int error = 0)
      : std::runtime_error(what), error_(error) {}
  // The errno behind the failure, 0 when there is none (a refused symbolic link has ELOOP).
  int Code() const { return error_; }

 private:
  int error_;
};

enum class TFileMode {
  OpenExisting,     // the file must exist
  CreateReplacing,  // created with mode 0644, or emptied when it exists
};

// One open file of a download: what the partial file needs of it. The program uses
// TFileStream; tests put a recording file in its place to see every write, sync, rename and cut.
class TFile {
 public:
  virtual ~TFile() = default;

  virtual const std::string& Path() const = 0;
  virtual int64_t Size() const = 0;
  // Claims the space up to size; shrinks like Truncate when size is below the current size.
  virtual void SetSize(int64_t size) = 0;
  // Cuts (or extends sparsely) the file to exactly size bytes.
  virtual void Truncate(int64_t size) = 0;
  // Reads exactly count bytes at offset; running into the end of the file is an error.
  virtual void ReadAt(int64_t offset, void* data, int64_t count) const = 0;
  // Writes all count bytes at offset, growing the file as needed.
  virtual void WriteAt(int64_t offset, const void* data, int64_t count) = 0;
  // Like WriteAt, past the page cache where the file and the alignment allow; true when so.
  virtual bool WriteAtDirect(int64_t offset, const void* data, int64_t count) = 0;
  // Makes every byte written so far durable (fdatasync).
  virtual void SyncData() = 0;
  // Makes the data and the file's size and other metadata durable (fsync).
  virtual void Sync() = 0;
  // Makes the names in the file's folder durable: a rename or a creation (fsync of the folder).
  virtual void SyncFolder() = 0;
  // Empty while the path still leads to this very file; otherwise why not ("it was removed").
  virtual std::string WhyNotInPlace() const = 0;
  // Gives this file, and only this file, the name newPath in the same folder, never
  // replacing a file there. Refused when the old name no longer leads to this file.
  virtual void RenameNoReplace(const std::string& newPath) = 0;
  // Removes the file's name while it still leads to this file; a failure is not reported.
  virtual void RemoveName() noexcept = 0;
  // Closes the file and so drops the lock; reports a failed close.
  virtual void Close() = 0;
};

// Opens (or creates) the file at path; throws TFileError.
using TFileOpener = std::function<std::unique_ptr<TFile>(const std::string& path, TFileMode mode)>;

// Owns one file descriptor and one of its folder. The name is opened without following a
// symbolic link, and only a regular file is accepted, so a link planted at the name never
// leads the download to truncate another file. The exclusive flock is taken at open and held
// until Close, so a second open of the same file, from this process or another, is refused:
// that is how one download keeps the file to itself. Where the file system allows, a second,
// unlocked descriptor with O_DIRECT serves WriteAtDirect.
class TFileStream : public TFile {
 public:
  TFileStream() = default;
  TFileStream(const std::string& path, TFileMode mode);
  ~TFileStream() override;
  TFileStream(TFileStream&& other) noexcept;
  TFileStream& operator=(TFileStream&& other) noexcept;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const override { return path_; }

  int64_t Size() const override;
  // The blocks are reserved, so a full disk shows now rather than mid-download.
  void SetSize(int64_t size) override;
  void Truncate(int64_t size) override;
  void ReadAt(int64_t offset, void* data, int64_t count) const override;
  void WriteAt(int64_t offset, const void* data, int64_t count) override;
  // Past the page cache when offset, count and data are all multiples of kDirectAlignment and
  // the file has a direct descriptor; otherwise exactly WriteAt.
  bool WriteAtDirect(int64_t offset, const void* data, int64_t count) override;
  bool HasDirectDescriptor() const { return directFd_ >= 0; }
  void SyncData() override;
  void Sync() override;
  void SyncFolder() override;
  std::string WhyNotInPlace() const override;
  // Through the folder's descriptor, with the file's identity checked before and after.
  void RenameNoReplace(const std::string& newPath) override;
  void RemoveName() noexcept override;

  // What O_DIRECT transfers must be aligned to: a page, and every common logical block size.
  static constexpr int64_t kDirectAlignment = 4096;

  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  // Closing a closed stream does nothing.
  void Close() override;

 private:
  [[noreturn]] void Fail(const std::string& what, int error) const;
  void OpenFolder();
  void OpenName(TFileMode mode);
  void OpenDirect();
  void DropDirect();
  void CloseAll() noexcept;
  // True when name in the folder is this very file (not followed when it is a link).
  bool NameIsThisFile(const std::string& name) const;

  int fd_ = -1;
  int directFd_ = -1;  // -1 where the file system refuses O_DIRECT
  int folderFd_ = -1;  // the folder the file was opened in, for renames and its sync
  std::string path_;
  std::string name_;  // the last part of path_
};

// Opens files as TFileStream.
TFileOpener PosixFileOpener();

}  // namespace fetchwell
