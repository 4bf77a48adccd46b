// Which file a name leads to, and in which state: enough to tell that a file checked a moment
// ago is still the file at that name (the same inode, not rewritten since).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fetchwell {

struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;

  friend auto operator<=>(const TFileIdentity&, const TFileIdentity&) = default;
};

inline TFileIdentity IdentityFromStat(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

// The identity of the file the path leads to now (symlinks followed, as exec follows them);
// nothing when there is none.
inline std::optional<TFileIdentity> IdentityOfPath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return IdentityFromStat(info);
}

}  // namespace fetchwell
