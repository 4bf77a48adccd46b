// fetchwell-cli --check-mirrors: the mirror audit with a progress line on a terminal and one
// verdict line per mirror on standard output.
#pragma once

#include <string>
#include <vector>

#include "integrity/TTarget.h"

namespace fetchwell {

// Audits mirrors (each distinct URL once) for target. The progress line goes to stderr, only
// when it is a terminal and quiet is false. Returns 0 when every mirror is good, else 1.
int RunMirrorCheck(const std::vector<std::string>& mirrors, const TTarget& target, bool quiet,
                   const std::string& decimalSeparator);

}  // namespace fetchwell
