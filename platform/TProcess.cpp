#include "platform/TProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

bool StartDetachedProcess(const std::string& path, pid_t* pid) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  pid_t child = -1;
  bool started = false;
  if (PrepareSpawnAttributes(attributes)) {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // glibc reports a failed exec here rather than in the child.
    started = posix_spawn(&child, path.c_str(), nullptr, &attributes, argv, environ) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  if (!started) return false;
  ReapWhenItEnds(child);
  if (pid != nullptr) *pid = child;
  return true;
}

}  // namespace fetchwell
