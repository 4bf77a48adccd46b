// Built-in constants of the download and the build settings baked in at configure time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrity/TTarget.h"

namespace fetchwell {

inline constexpr std::string_view PartialSuffix = ".sl";
// The window's title (FETCHWELL_APP_TITLE, default "EF_3.0.0 Downloader"); the download
// record is "<title>.tmp".
extern const std::string_view AppTitle;
// The installer window brought forward instead of a second start (default
// "Setup - Emberfall Online").
extern const std::string_view InstallerWindowTitle;
// The completion report's "name" and "version" values as plain text; the report
// percent-encodes them (defaults "ember fall 300" and "1.1.0.0").
extern const std::string_view ReportName;
extern const std::string_view ReportVersion;
// The single-instance lock's file name: "SingleApp" for the default title, "<title>.lock"
// for any other, so builds for different publishers do not keep each other from starting.
extern const std::string_view SingleInstanceLockName;

// The mirror URLs of the build (FETCHWELL_MIRRORS, one or more).
const std::vector<std::string>& MirrorList();
// The publisher's downloader page (FETCHWELL_PAGE_URL).
std::string_view PageUrl();
// host[:port] of the completion report endpoint (FETCHWELL_REPORT_HOST).
std::string_view ReportHost();

}  // namespace fetchwell
