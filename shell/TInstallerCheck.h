// Verifying a finished installer before it is run: downloaded code is never started unless
// every byte matches the built-in digest table.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "engine/uConsts.h"
#include "platform/TFileIdentity.h"

namespace fetchwell {

enum class TInstallerVerdict {
  Verified,
  Missing,       // no regular file at the path
  WrongSize,     // not the target's size
  DamagedBlock,  // a block does not match its digest
  Unreadable,    // the file could not be read
  Cancelled,
};

// Thread-safe: the window runs Verify on a helper thread while it keeps its messages flowing.
class TInstallerCheck {
 public:
  explicit TInstallerCheck(const TTarget& target = TTarget::BuiltIn());

  // Checks the size and every block's digest. A file verified before (same file, size and
  // modification time) is not read again in this run. Setting *cancel stops between blocks.
  // The file that was read goes to *identity, so that it can be started only while the name
  // still leads to it.
  TInstallerVerdict Verify(const std::string& path, const std::atomic<bool>* cancel = nullptr,
                           TFileIdentity* identity = nullptr);

 private:
  TInstallerVerdict VerifyBlocks(int fd, const std::atomic<bool>* cancel) const;

  const TTarget target_;
  std::mutex verifiedMutex_;  // guards verified_ only; never held while reading
  std::set<TFileIdentity> verified_;
};

// Adds the owner's execute permission; false when the mode cannot be changed.
bool MakeOwnerExecutable(const std::string& path);

}  // namespace fetchwell
