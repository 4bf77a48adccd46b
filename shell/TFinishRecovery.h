// What both front ends do with the target's two names before any mirror is asked: complete a
// finish that a stop broke off, and check a file that already carries the final name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/uConsts.h"
#include "platform/TFileStream.h"

namespace fetchwell {

// How the recovery reaches the files: the system's, or a test's recording disk.
struct TFinishFiles {
  TFileOpener Open = PosixFileOpener();
  // The size of the regular file at path (a link is not followed); -1 when nothing is there,
  // -2 when something else is.
  std::function<int64_t(const std::string& path)> RegularSize;
};

// The system's files.
TFinishFiles SystemFinishFiles();

enum class TTargetState {
  Absent,    // nothing finished at the final name (a download may start or resume)
  Complete,  // the final name holds the finished file, every block verified
  Wrong,     // something else holds the final name; Problem says what
};

struct TTargetCheck {
  TTargetState State = TTargetState::Absent;
  // Names the file and what is wrong with it (Wrong), or why a finish failed (Absent).
  std::string Problem;
  // An interrupted finish was completed by this call.
  bool Recovered = false;
};

// Completes a finish broken off at any of its steps; works offline.
//  - A file at the final name exactly the size of a partial file, with a valid trailer, every
//    block stored and every block matching its digest, is cut in place and synced (Complete).
//    One that fails any of these is left exactly as it is (Wrong, saying why).
//  - With nothing at the final name, a partial file with every block stored is checked
//    against the digests and finished (Complete); blocks that fail are marked missing again
//    and left to the download (Absent).
// Anything else is left alone (Absent): a full-size file at the final name is not read here.
TTargetCheck RecoverInterruptedFinish(const std::string& finalPath,
                                      const TTarget& target = TTarget::BuiltIn(),
                                      const TFinishFiles& files = SystemFinishFiles());

// The check of a file at the final name: a regular file (a link is not followed) of the
// target's size whose every block matches its digest. Never changes the file.
TTargetCheck CheckFinishedFile(const std::string& finalPath,
                               const TTarget& target = TTarget::BuiltIn());

// RecoverInterruptedFinish, then CheckFinishedFile when a file holds the final name.
TTargetCheck SettleTarget(const std::string& finalPath, const TTarget& target = TTarget::BuiltIn());

}  // namespace fetchwell
