/*
 * Takes an exclusive, non-blocking flock on a lock file in the constructor and holds it until the
 * destructor closes the descriptor. DefaultLockPath prefers the runtime folder, else the per-user
 * cache folder, which it creates.
 */
#include "platform/TSingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/TIniFile.h"

namespace fetchwell {
namespace {

bool IsDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TSingleInstance::TSingleInstance(const std::string& lockPath) {
  // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps started programs from
  // holding the lock on.
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  // Only EWOULDBLOCK means another holder; any other failure leaves first_ true.
  if (result != 0 && errno == EWOULDBLOCK) first_ = false;
}

TSingleInstance::~TSingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TSingleInstance::DefaultLockPath(std::string_view lockName) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsDirectory(runtime)) {
    return std::string(runtime) + "/" + std::string(lockName);
  }
  const std::string cache = UserCacheFolder();
  // The result is ignored: if the folder is missing, open fails and the instance counts as first.
  MakePrivateFolders(cache);
  return cache + "/" + std::string(lockName);
}

}  // namespace fetchwell
