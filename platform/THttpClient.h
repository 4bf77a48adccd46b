// A small blocking HTTP client over one libcurl easy handle, reused for every request so the
// connection to a mirror stays open between requests.
//
// Contract:
// - Head(url) returns the reply's Content-Length (-1 when absent) for a 2xx reply.
// - Get(url, first, last, stream) sends "Range: bytes=first-last" and appends the body at the
//   stream's position. Only a 206 reply is accepted; a 200 (the mirror ignored Range) fails.
//   At most last - first + 1 bytes are written; a longer body fails the request.
//   When the server closes before the announced length, Get returns normally with fewer
//   bytes. The stream's size is cut to its position afterwards, whatever the outcome.
// - Connection failures, non-2xx statuses (redirects are never followed), time-outs, aborts
//   and response headers over 64 KiB in all throw THttpError.
// - An exception thrown by the work handler or the safe point fails the request and is
//   thrown again from Head or Get once libcurl has returned; the stream is then left as the
//   handler left it.
// - The work handler and the safe point run on the calling thread, inside the transfer: the
//   safe point before each piece of body is taken and about once a second on a silent
//   connection; returning false from it aborts the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/TMemoryStream.h"

namespace fetchwell {

// What kind of failure ended a request, for messages that tell a user why a mirror failed.
enum class THttpFailure {
  Refused,   // the connection was refused or could not be made
  TimedOut,  // connecting or waiting for bytes took too long
  Status,    // the reply's status was not accepted (Status() holds it)
  Tls,       // the TLS handshake or the certificate check failed
  Other
};

class THttpError : public std::runtime_error {
 public:
  THttpError(const std::string& message, int curlCode, long status)
      : std::runtime_error(message), curlCode_(curlCode), status_(status) {}
  int CurlCode() const { return curlCode_; }
  long Status() const { return status_; }
  THttpFailure Failure() const;

 private:
  int curlCode_;
  long status_;
};

struct THttpTimeouts {
  std::chrono::milliseconds Connect{15000};
  // A request fails when no byte arrives for this long (rounded up to whole seconds).
  std::chrono::milliseconds Silence{30000};
};

class THttpClient {
 public:
  // Cumulative body bytes of the current request, after each piece was written.
  using TWorkHandler = std::function<void(int64_t cumulative)>;
  using TSafePoint = std::function<bool()>;

  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // libcurl's process-wide set-up; runs once, and must run before the first thread starts.
  static void GlobalInit();

  void SetTimeouts(THttpTimeouts timeouts) { timeouts_ = timeouts; }
  void SetOnWork(TWorkHandler handler) { onWork_ = std::move(handler); }
  void SetSafePoint(TSafePoint safePoint) { safePoint_ = std::move(safePoint); }

  // Takes a piece of the body and returns how many of its bytes it kept; keeping fewer stops
  // the request (GetInto then throws THttpError).
  using TBodySink = std::function<size_t(const char* data, size_t size)>;

  int64_t Head(const std::string& url);
  void Get(const std::string& url, int64_t first, int64_t last, TMemoryStream& stream);
  // As Get, but every piece of the body goes to `sink` (at most last - first + 1 bytes in
  // all), for a receiver that spreads one response over several buffers.
  void GetInto(const std::string& url, int64_t first, int64_t last, const TBodySink& sink);
  // Drops the open connection; the next request connects anew.
  void Disconnect();

 private:
  struct TTransfer;
  static size_t OnHeader(char* data, size_t size, size_t count, void* context);
  static size_t OnWrite(char* data, size_t size, size_t count, void* context);
  static int OnProgress(void* context, int64_t, int64_t, int64_t, int64_t);
  void ApplyCommonOptions(TTransfer& transfer);
  long ResponseStatus() const;
  // Sends the ranged GET and checks its outcome (a curl code other than a short body, a
  // status other than 206); the transfer says where the body went.
  void PerformRanged(TTransfer& transfer, const std::string& url, int64_t first, int64_t last);
  [[noreturn]] void Fail(int code, const TTransfer& transfer) const;

  static constexpr size_t kErrorTextSize = 256;

  void* handle_ = nullptr;   // CURL*
  void* headers_ = nullptr;  // curl_slist*
  THttpTimeouts timeouts_;
  TWorkHandler onWork_;
  TSafePoint safePoint_;
  char errorText_[kErrorTextSize] = {};  // libcurl's text of the last request's failure
};

}  // namespace fetchwell
