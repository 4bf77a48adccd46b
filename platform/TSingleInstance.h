// Keeps a second copy of the program from running: an exclusive flock on a lock file, held
// for the life of the object (in practice the process; the kernel drops it at exit).
#pragma once

#include <string>
#include <string_view>

namespace fetchwell {

class TSingleInstance {
 public:
  // Tries to take the lock at lockPath at once, never waiting.
  explicit TSingleInstance(const std::string& lockPath);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // False only when another holder is known to exist. A lock that cannot be tried at all
  // (no folder, no file) counts as the first instance, so a broken runtime folder never
  // keeps the program from starting.
  bool IsFirst() const { return first_; }

  // lockName in $XDG_RUNTIME_DIR, else in the per-user cache folder (created 0700).
  static std::string DefaultLockPath(std::string_view lockName = "SingleApp");

 private:
  int fd_ = -1;
  bool first_ = true;
};

}  // namespace fetchwell
