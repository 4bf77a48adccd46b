// Starting a program that must outlive us.
#pragma once

#include <sys/types.h>

#include <string>

namespace fetchwell {

// Runs the file at path as a program of its own: the path itself is executed (no shell, no
// splitting of the path into words), in a new session so that it keeps running when we end.
// The child is reaped on a detached thread, so no zombie is left behind. The file needs to be
// executable and a binary or a script with a "#!" line. Returns false when it could not be
// started; the child's id goes to *pid when asked for.
bool StartDetachedProcess(const std::string& path, pid_t* pid = nullptr);

}  // namespace fetchwell
