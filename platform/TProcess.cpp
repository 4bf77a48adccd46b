#include "platform/TProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace fetchwell {

namespace {

// Plain signal state for the child, whatever this process ignores or blocks.
bool PrepareSpawnAttributes(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;
}

void ReapWhenItEnds(pid_t child) {
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

bool StartDetachedProcess(const std::string& path, pid_t* pid, const TFileIdentity* expected) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  pid_t child = -1;
  bool started = false;
  // Close-on-exec is not enough: libraries open descriptors without it, and another thread
  // may be between open and fcntl right now. Closing in the child catches them all.
  if (PrepareSpawnAttributes(attributes) &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
      (expected == nullptr || IdentityOfPath(path) == *expected)) {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // glibc reports a failed exec here rather than in the child.
    started = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!started) return false;
  ReapWhenItEnds(child);
  if (pid != nullptr) *pid = child;
  return true;
}

}  // namespace fetchwell
