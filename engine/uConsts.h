// Built-in constants of the download and the build settings baked in at configure time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrity/TTarget.h"

namespace fetchwell {

inline constexpr std::string_view PartialSuffix = ".sl";
inline constexpr std::string_view AppTitle = "EF_3.0.0 Downloader";
inline constexpr std::string_view InstallerWindowTitle = "Setup - Emberfall Online";

// The 15 mirror URLs of the build (FETCHWELL_MIRRORS).
const std::vector<std::string>& MirrorList();
// The publisher's downloader page (FETCHWELL_PAGE_URL).
std::string_view PageUrl();
// host[:port] of the completion report endpoint (FETCHWELL_REPORT_HOST).
std::string_view ReportHost();

}  // namespace fetchwell
