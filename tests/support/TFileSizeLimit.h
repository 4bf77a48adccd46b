// Limits the size of files this process may write (RLIMIT_FSIZE) for a scope, with SIGXFSZ
// ignored, so a write past the limit fails with EFBIG instead of ending the process: a full
// disk without a full disk. It holds for every thread of the process.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace fetchwell::test {

class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t limit) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace fetchwell::test
