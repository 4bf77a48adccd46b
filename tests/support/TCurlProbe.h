// A small libcurl client for the mirrors' own tests: one easy handle, reused so that
// keep-alive shows, with the request headers the download engine sends.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace fetchwell::test {

// libcurl's global set-up, once per test program before any test starts a thread.
class TCurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

struct TCurlReply {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Headers;  // the response head as received
  std::string Body;
  curl_off_t ContentLength = -1;
  long NewConnections = 0;  // connections this request opened
};

struct TCurlRequest {
  std::string Range{};  // "a-b" for "Range: bytes=a-b"; empty for none
  bool Head = false;
  bool FailOnError = false;
  long TimeoutMs = 10000;
};

class TCurlProbe {
 public:
  TCurlProbe() : handle_(curl_easy_init()) {}
  ~TCurlProbe() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  TCurlProbe(const TCurlProbe&) = delete;
  TCurlProbe& operator=(const TCurlProbe&) = delete;

  TCurlReply Fetch(const std::string& url, const TCurlRequest& request = {}) {
    TCurlReply reply;
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, request.TimeoutMs);
    curl_easy_setopt(handle_, CURLOPT_FAILONERROR, request.FailOnError ? 1L : 0L);
    if (!request.Range.empty()) curl_easy_setopt(handle_, CURLOPT_RANGE, request.Range.c_str());
    if (request.Head) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply.Headers);
    reply.Code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.Status);
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.ContentLength);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.NewConnections);
    return reply;
  }

 private:
  static size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  CURL* handle_;
  curl_slist* headers_ = curl_slist_append(nullptr, "Accept: text/html, */*");
};

}  // namespace fetchwell::test
