/*
 * Builds the statistics URL from a run's values and sends it as a single GET with libcurl,
 * discarding whatever comes back. Values enter the query only through PercentEncode or
 * std::to_string. curl_global_init runs once per process, before the first handle is created.
 */
#include "shell/TCompletionReport.h"

#include <curl/curl.h>

#include <mutex>

#include "engine/uConsts.h"
#include "platform/TTlsTrust.h"

namespace fetchwell {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  // call_once keeps the global init to a single run even when reports are sent from several
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claiming every byte as handled keeps libcurl from printing the body to stdout and from aborting
// the transfer.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

int32_t AverageSpeedKB(int32_t elapsedSeconds) {
  if (elapsedSeconds == 0) return 0;
  // Example: a target of 3145728 bytes is 3072 KB, which over 100 seconds gives 30.72, sent as 30.
  const double kilobytes = static_cast<double>(TargetFileSize) / 1024.0;
  return static_cast<int32_t>(kilobytes / static_cast<double>(elapsedSeconds));
}

std::string PercentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      // The high nibble comes first: a space (0x20) becomes %20 and byte 0xE9 becomes %E9.
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string BuildReportUrl(std::string_view host, const TReportValues& values) {
  std::string url = "http://";
  url += host;
  url += "/downloader.php?name=" + PercentEncode(ReportName) + "&start=";
  url += PercentEncode(values.StartStamp);
  url += "&timezone=" + std::to_string(values.TimeZoneBias);
  url += "&times=" + std::to_string(values.RunCount);
  url += "&speed=" + std::to_string(AverageSpeedKB(values.ElapsedSeconds));
  url += "&version=" + PercentEncode(ReportVersion);
  return url;
}

bool SendCompletionReport(const std::string& url, std::chrono::milliseconds timeout) {
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: text/html, */*");
  headers = curl_slist_append(headers, "Content-Type: text/html");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
  // NOSIGNAL keeps libcurl's timeout handling from raising signals, so the call can run on any
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  ApplyTlsTrust(curl);
  // No proxy is used for any host, whatever the proxy variables say. An empty cookie file turns
  // the cookie engine on without reading a file.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  // The same limit bounds both the connect phase and the whole transfer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK;
}

}  // namespace fetchwell
