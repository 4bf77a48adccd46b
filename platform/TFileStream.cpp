#include "platform/TFileStream.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace fetchwell {
namespace {

std::string Describe(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\": " + std::strerror(error);
}

int OpenFlags(TFileMode mode) {
  // O_CLOEXEC: a started installer must not inherit the descriptor and with it the lock.
  // No O_TRUNC: emptying happens only once the lock is ours, never under another holder.
  // O_NOFOLLOW and O_NONBLOCK: a link is refused, and a FIFO planted at the name cannot
  // make the open wait; only a regular file is kept.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  return mode == TFileMode::CreateReplacing ? flags | O_CREAT : flags;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TFileStream::TFileStream(const std::string& path, TFileMode mode)
    : path_(path), name_(NameOf(path)) {
  try {
    OpenFolder();
    OpenName(mode);
  } catch (...) {
    CloseAll();
    throw;
  }
  OpenDirect();
}

void TFileStream::OpenFolder() {
  if (name_.empty() || name_ == "." || name_ == "..") Fail("cannot open", EISDIR);
  folderFd_ = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) Fail("cannot open", errno);
}

void TFileStream::OpenName(TFileMode mode) {
  // Anything but a regular file at the name is refused before it is even opened.
  struct stat info {};
  if (::fstatat(folderFd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) {
      throw TFileError(
          "cannot open \"" + path_ + "\": it is a symbolic link, and links are never followed",
          ELOOP);
    }
    if (!S_ISREG(info.st_mode)) {
      throw TFileError("cannot open \"" + path_ + "\": it is not a regular file", EINVAL);
    }
  }
  fd_ = ::openat(folderFd_, name_.c_str(), OpenFlags(mode), 0644);
  if (fd_ < 0) {
    if (errno == ELOOP) {
      throw TFileError(
          "cannot open \"" + path_ + "\": it is a symbolic link, and links are never followed",
          ELOOP);
    }
    Fail("cannot open", errno);
  }
  if (::fstat(fd_, &info) != 0) Fail("cannot open", errno);
  if (!S_ISREG(info.st_mode)) {
    throw TFileError("cannot open \"" + path_ + "\": it is not a regular file", EINVAL);
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw TFileError("cannot open \"" + path_ + "\": it is in use by another download", error);
    }
    Fail("cannot lock", error);
  }
  if (mode == TFileMode::CreateReplacing && ::ftruncate(fd_, 0) != 0) Fail("cannot empty", errno);
}

// No lock on this descriptor: the one on fd_ already keeps the file to this stream. Any
// failure (EINVAL: no direct I/O on this file system) only means every write is cached.
void TFileStream::OpenDirect() {
  const int fd =
      ::openat(folderFd_, name_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  // The name may have been given to another file since fd_ was opened; never write there.
  struct stat locked {};
  struct stat direct {};
  if (::fstat(fd_, &locked) != 0 || ::fstat(fd, &direct) != 0 || !SameFile(locked, direct)) {
    ::close(fd);
    return;
  }
  directFd_ = fd;
}

void TFileStream::DropDirect() {
  if (directFd_ >= 0) ::close(std::exchange(directFd_, -1));
}

void TFileStream::CloseAll() noexcept {
  DropDirect();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (folderFd_ >= 0) ::close(std::exchange(folderFd_, -1));
}

TFileStream::~TFileStream() {
  CloseAll();
}

TFileStream::TFileStream(TFileStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      directFd_(std::exchange(other.directFd_, -1)),
      folderFd_(std::exchange(other.folderFd_, -1)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

TFileStream& TFileStream::operator=(TFileStream&& other) noexcept {
  if (this != &other) {
    CloseAll();
    fd_ = std::exchange(other.fd_, -1);
    directFd_ = std::exchange(other.directFd_, -1);
    folderFd_ = std::exchange(other.folderFd_, -1);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void TFileStream::Fail(const std::string& what, int error) const {
  throw TFileError(Describe(what, path_, error), error);
}

int64_t TFileStream::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) Fail("cannot read the size of", errno);
  return static_cast<int64_t>(info.st_size);
}

void TFileStream::SetSize(int64_t size) {
  if (size < Size()) {
    Truncate(size);
    return;
  }
  const int error = ::posix_fallocate(fd_, 0, size);
  if (error == 0) return;
  // Some file systems cannot reserve blocks; a plain size change is the best they offer.
  if (error == EOPNOTSUPP) {
    Truncate(size);
    return;
  }
  Fail("cannot claim " + std::to_string(size) + " bytes for", error);
}

void TFileStream::Truncate(int64_t size) {
  while (::ftruncate(fd_, size) != 0) {
    if (errno != EINTR) Fail("cannot set the size of", errno);
  }
}

void TFileStream::ReadAt(int64_t offset, void* data, int64_t count) const {
  auto* bytes = static_cast<char*>(data);
  while (count > 0) {
    const ssize_t n = ::pread(fd_, bytes, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", errno);
    }
    if (n == 0) {
      throw TFileError("cannot read \"" + path_ + "\": unexpected end of file at offset " +
                       std::to_string(offset));
    }
    bytes += n;
    offset += n;
    count -= n;
  }
}

void TFileStream::WriteAt(int64_t offset, const void* data, int64_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    }
    if (n == 0) Fail("cannot write", EIO);  // no progress: never spin
    bytes += n;
    offset += n;
    count -= n;
  }
}

bool TFileStream::WriteAtDirect(int64_t offset, const void* data, int64_t count) {
  const auto address = reinterpret_cast<uintptr_t>(data);
  if (directFd_ < 0 || count <= 0 || offset % kDirectAlignment != 0 ||
      count % kDirectAlignment != 0 || address % kDirectAlignment != 0) {
    WriteAt(offset, data, count);
    return false;
  }
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(directFd_, bytes, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL) Fail("cannot write", errno);
      // The device wants a coarser alignment than a page: cached writes from now on.
      DropDirect();
      WriteAt(offset, bytes, count);
      return false;
    }
    if (n == 0) Fail("cannot write", EIO);  // no progress: never spin
    bytes += n;
    offset += n;
    count -= n;
    if (n % kDirectAlignment != 0) {
      // A short write left the rest unaligned, which only the cached way takes.
      WriteAt(offset, bytes, count);
      break;
    }
  }
  return true;
}

// Direct writes are durable only after this too: their extents stay unwritten until the
// journal commits, and the disk's cache may hold them. The sync covers the inode, whichever
// descriptor wrote.
void TFileStream::SyncData() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) Fail("cannot sync", errno);
  }
}

void TFileStream::Sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) Fail("cannot sync", errno);
  }
}

void TFileStream::SyncFolder() {
  while (::fsync(folderFd_) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder; their renames are as durable as they get.
    if (errno == EINVAL || errno == EROFS) return;
    throw TFileError(Describe("cannot sync the folder of", path_, errno), errno);
  }
}

bool TFileStream::NameIsThisFile(const std::string& name) const {
  struct stat mine {};
  struct stat named {};
  return ::fstat(fd_, &mine) == 0 &&
         ::fstatat(folderFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(mine, named);
}

std::string TFileStream::WhyNotInPlace() const {
  if (fd_ < 0) return "it is not open";
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd_, &mine) != 0) return std::strerror(errno);
  if (::fstatat(AT_FDCWD, path_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::strerror(errno);
    struct stat folder {};
    if (::stat(FolderOf(path_).c_str(), &folder) != 0) return "its folder is gone";
    return "it was removed";
  }
  if (!SameFile(mine, named)) return "another file took its name";
  return "";
}

void TFileStream::RenameNoReplace(const std::string& newPath) {
  const std::string newName = NameOf(newPath);
  if (FolderOf(newPath) != FolderOf(path_) || newName.empty()) {
    throw TFileError("cannot rename \"" + path_ + "\" to \"" + newPath +
                     "\": only a new name in the same folder is allowed");
  }
  const auto refuse = [&](const std::string& reason, int error) {
    throw TFileError("cannot rename \"" + path_ + "\" to \"" + newPath + "\": " + reason, error);
  };
  if (const std::string why = WhyNotInPlace(); !why.empty()) refuse(why, ESTALE);
  int result = ::renameat2(folderFd_, name_.c_str(), folderFd_, newName.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // The file system cannot rename without replacing: a hard link refuses an existing name.
    result = ::linkat(folderFd_, name_.c_str(), folderFd_, newName.c_str(), 0);
    if (result == 0 && ::unlinkat(folderFd_, name_.c_str(), 0) != 0) {
      const int error = errno;
      // Two names on one file would let a later fresh partial file overwrite the finished one.
      ::unlinkat(folderFd_, newName.c_str(), 0);
      refuse(std::strerror(error), error);
    }
  }
  if (result != 0) refuse(std::strerror(errno), errno);
  if (!NameIsThisFile(newName)) {
    // Another file slipped under the old name between the check and the rename: it goes
    // back, and this file is not finished under a name it does not hold.
    ::renameat2(folderFd_, newName.c_str(), folderFd_, name_.c_str(), RENAME_NOREPLACE);
    refuse("another file took its name", ESTALE);
  }
  path_ = newPath;
  name_ = newName;
}

void TFileStream::RemoveName() noexcept {
  if (fd_ >= 0 && folderFd_ >= 0 && NameIsThisFile(name_)) {
    ::unlinkat(folderFd_, name_.c_str(), 0);
  }
}

void TFileStream::Close() {
  DropDirect();
  if (folderFd_ >= 0) ::close(std::exchange(folderFd_, -1));
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) Fail("cannot close", errno);
}

TFileOpener PosixFileOpener() {
  return [](const std::string& path, TFileMode mode) -> std::unique_ptr<TFile> {
    return std::make_unique<TFileStream>(path, mode);
  };
}

}  // namespace fetchwell
