// The report's name and version as they appear in the query: the default build's exact bytes,
// or, in a build with values of its own, those values percent-encoded.
#pragma once

#include <string>

#include "engine/uConsts.h"
#include "shell/TCompletionReport.h"

namespace fetchwell::test {

inline std::string ExpectedReportName() {
  return ReportName == "ember fall 300" ? "ember%20fall%20300" : PercentEncode(ReportName);
}
inline std::string ExpectedReportVersion() {
  return ReportVersion == "1.1.0.0" ? "1.1.0.0" : PercentEncode(ReportVersion);
}

}  // namespace fetchwell::test
