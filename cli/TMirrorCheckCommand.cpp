/*
 * Runs the mirror audit and, when stderr is a terminal and quiet is false, redraws one progress
 * line there with a carriage return and an erase-to-end-of-line escape. It then prints one verdict
 * line per mirror on stdout and turns the verdicts into the exit code.
 */
#include "cli/TMirrorCheckCommand.h"

#include <unistd.h>

#include <iostream>

#include "engine/uFormat.h"
#include "shell/TMirrorAudit.h"

namespace fetchwell {
namespace {

// "mirror" is singular only for exactly one mirror, so a count of 0 reads "0 mirrors".
std::string ProgressText(const TAuditProgress& progress, const std::string& separator) {
  return "Checking " + std::to_string(progress.Mirrors) +
         (progress.Mirrors == 1 ? " mirror: " : " mirrors: ") +
         FormatSize(progress.Bytes, separator) + " of " +
         FormatSize(progress.TotalBytes, separator) + ", " + std::to_string(progress.MirrorsDone) +
         " done";
}

}  // namespace

int RunMirrorCheck(const std::vector<std::string>& mirrors, const TTarget& target, bool quiet,
                   const std::string& decimalSeparator) {
  const bool showProgress = !quiet && ::isatty(STDERR_FILENO) == 1;
  TMirrorAudit audit(mirrors, target);
  const std::vector<TMirrorVerdict> verdicts = audit.Run([&](const TAuditProgress& progress) {
    if (showProgress) std::cerr << "\r" << ProgressText(progress, decimalSeparator) << "\x1b[K";
  });
  // The progress line is erased before the verdicts, so the first verdict does not share a
  // terminal line with leftover progress text.
  if (showProgress) std::cerr << "\r\x1b[K" << std::flush;
  bool allGood = true;
  for (const TMirrorVerdict& verdict : verdicts) {
    std::cout << VerdictLine(verdict, decimalSeparator) << "\n";
    allGood = allGood && verdict.Good;
  }
  std::cout << std::flush;
  // An empty verdict list leaves allGood true and returns 0.
  return allGood ? 0 : 1;
}

}  // namespace fetchwell
