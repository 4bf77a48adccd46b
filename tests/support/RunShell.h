// Runs a shell command line and keeps what it printed on standard output with its exit code.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace fetchwell::test {

struct TShellRun {
  int ExitCode = -1;  // stays -1 when the command could not run or did not exit normally
  std::string Output;
};

inline TShellRun RunShell(const std::string& command) {
  TShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (::fgets(buffer, sizeof buffer, pipe) != nullptr)
    run.Output += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace fetchwell::test
