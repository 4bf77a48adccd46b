// The one statistics request sent to the publisher when a download has completed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fetchwell {

struct TReportValues {
  std::string StartStamp;      // "yyyymmddhhnnss" of the first run, as the record holds it
  int32_t TimeZoneBias = 0;    // GetTimeZoneBias()
  int32_t RunCount = 1;        // download runs of this download
  int32_t ElapsedSeconds = 0;  // seconds of active downloading over all runs
};

inline constexpr std::chrono::milliseconds ReportTimeout{30000};

// Whole KB per second over the whole download, truncated; 0 when no time was counted.
int32_t AverageSpeedKB(int32_t elapsedSeconds);

// Escapes every byte but letters, digits and "-._~" as %XX, so a record value or a build
// setting cannot add keys to the query; a normal 14-digit stamp stays as it is.
std::string PercentEncode(std::string_view text);

// "http://" + host + "/downloader.php?name=<ReportName>&start=...&timezone=...&times=...
// &speed=...&version=<ReportVersion>", name and version percent-encoded: the default build
// sends "name=ember%20fall%20300" and "version=1.1.0.0".
std::string BuildReportUrl(std::string_view host, const TReportValues& values);

// Sends one GET of url with the report's request headers and waits for the answer, at most
// timeout in all. The answer's status and body are not looked at. Never throws: true when an
// answer came, false on any failure.
bool SendCompletionReport(const std::string& url,
                          std::chrono::milliseconds timeout = ReportTimeout);

}  // namespace fetchwell
