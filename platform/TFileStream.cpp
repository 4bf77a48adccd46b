#include "platform/TFileStream.h"

#include <fcntl.h>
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
  const int flags = O_RDWR | O_CLOEXEC;
  return mode == TFileMode::CreateReplacing ? flags | O_CREAT : flags;
}

}  // namespace

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  const int fd = ::open(path.c_str(), OpenFlags(mode), 0644);
  if (fd < 0) Fail("cannot open", errno);
  fd_ = fd;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw TFileError("cannot open \"" + path_ + "\": it is in use by another download");
    }
    Fail("cannot lock", error);
  }
  if (mode == TFileMode::CreateReplacing && ::ftruncate(fd_, 0) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    Fail("cannot empty", error);
  }
  OpenDirect();
}

// No lock on this descriptor: the one on fd_ already keeps the file to this stream. Any
// failure (EINVAL: no direct I/O on this file system) only means every write is cached.
void TFileStream::OpenDirect() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return;
  // The name may have been given to another file since fd_ was opened; never write there.
  struct stat locked {};
  struct stat direct {};
  if (::fstat(fd_, &locked) != 0 || ::fstat(fd, &direct) != 0 || locked.st_dev != direct.st_dev ||
      locked.st_ino != direct.st_ino) {
    ::close(fd);
    return;
  }
  directFd_ = fd;
}

void TFileStream::DropDirect() {
  if (directFd_ >= 0) ::close(std::exchange(directFd_, -1));
}

TFileStream::~TFileStream() {
  DropDirect();
  if (fd_ >= 0) ::close(fd_);
}

TFileStream::TFileStream(TFileStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      directFd_(std::exchange(other.directFd_, -1)),
      path_(std::move(other.path_)) {}

TFileStream& TFileStream::operator=(TFileStream&& other) noexcept {
  if (this != &other) {
    DropDirect();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    directFd_ = std::exchange(other.directFd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void TFileStream::Fail(const std::string& what, int error) const {
  throw TFileError(Describe(what, path_, error));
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

void TFileStream::Close() {
  DropDirect();
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) Fail("cannot close", errno);
}

}  // namespace fetchwell
