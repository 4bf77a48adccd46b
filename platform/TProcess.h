// Starting a program that must outlive us.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/TFileIdentity.h"

namespace fetchwell {

// Runs the file at path as a program of its own: the path itself is executed (no shell, no
// splitting of the path into words), in a new session so that it keeps running when we end.
// The child is reaped on a detached thread, so no zombie is left behind. The file needs to be
// executable and a binary or a script with a "#!" line. Returns false when it could not be
// started; the child's id goes to *pid when asked for.
//
// The child gets standard input, output and error and no other descriptor of ours, whoever
// opened it and however: a descriptor it held would keep our peers (sockets, pipes of helper
// processes) open for as long as it runs.
//
// With `expected`, the path must still lead to that file, unchanged, right before the start;
// otherwise nothing is started and the result is false.
bool StartDetachedProcess(const std::string& path, pid_t* pid = nullptr,
                          const TFileIdentity* expected = nullptr);

}  // namespace fetchwell
