// fetchwell-cli started as a child process, its output kept in files of a sandbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TIsolatedEnv.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {

// One run of fetchwell-cli with its output in files of the sandbox, and its own HOME, XDG
// folders and TMPDIR there too.
class TCliRun {
 public:
  TCliRun(const TScratchFolder& sandbox, std::vector<std::string> args)
      : out_(sandbox.File("cli.out")), err_(sandbox.File("cli.err")), env_(sandbox.File("env")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), FETCHWELL_CLI_PATH);
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, FETCHWELL_CLI_PATH, &actions, nullptr, argv.data(), env_.Envp()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TCliRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit code, or -1 on a hang (then the child is killed) or a death by signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = WaitFor(
        [&] {
          if (exited_) return true;
          exited_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return exited_;
        },
        timeout);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
  }
  std::string Out() const { return ReadWholeFile(out_); }
  std::string Err() const { return ReadWholeFile(err_); }

 private:
  std::string out_;
  std::string err_;
  TIsolatedEnv env_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace fetchwell::test
