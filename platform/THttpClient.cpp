#include "platform/THttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/TTlsTrust.h"

namespace fetchwell {

namespace {

constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
constexpr const char* kAccept = "Accept: text/html, */*";
// libcurl's receive buffer, one per client. Larger ones measured no faster on loopback (a
// receive rarely brings more than this), and each worker holds its own.
constexpr long kReceiveBufferBytes = 64 * 1024;
// Every response header of one request together, interim responses included: a mirror that
// sends more is broken or hostile, and the bytes would only cost memory.
constexpr int64_t kMaxHeaderBytes = 64 * 1024;

CURL* Handle(void* handle) {
  return static_cast<CURL*>(handle);
}

long SilenceSeconds(std::chrono::milliseconds silence) {
  return std::max<long>(1, static_cast<long>((silence.count() + 999) / 1000));
}

bool IsSuccess(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

// What one request needs inside libcurl's callbacks.
struct THttpClient::TTransfer {
  THttpClient* Client = nullptr;
  TMemoryStream* Stream = nullptr;
  const TBodySink* Sink = nullptr;  // instead of Stream
  int64_t Limit = 0;                // most body bytes the request may write
  int64_t Written = 0;
  int64_t HeaderBytes = 0;
  bool Ranged = false;
  bool StatusChecked = false;
  std::string Refusal;  // why the callbacks stopped the transfer; empty when they did not
  // The safe point said stop: the stream may no longer be ours and is not touched again.
  bool Abandoned = false;
  // What a callback threw: C frames of libcurl must not be unwound, so it is kept here and
  // thrown again once curl_easy_perform has returned.
  std::exception_ptr Error;

  // Runs a callback's body; an exception fails the transfer with failed() as the result.
  template <typename TBody, typename TResult>
  TResult Guarded(TBody body, TResult failed) {
    try {
      return body();
    } catch (...) {
      Error = std::current_exception();
      Refusal = "request failed inside a transfer callback";
      Abandoned = true;  // the stream may be in any state: leave it alone
      return failed;
    }
  }

  // The write callback's work: checks the status once, then appends within the range.
  size_t Write(const char* data, size_t size);

  void RethrowCallbackError() const {
    if (Error) std::rethrow_exception(Error);
  }

  // Asks the client's safe point whether to go on; marks the request abandoned when not.
  bool AbandonAtSafePoint() {
    if (!Client->safePoint_ || Client->safePoint_()) return false;
    Refusal = "request abandoned";
    Abandoned = true;
    return true;
  }
};

THttpFailure THttpError::Failure() const {
  switch (static_cast<CURLcode>(curlCode_)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return THttpFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return THttpFailure::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return THttpFailure::Tls;
    default:
      break;
  }
  return status_ != 0 && (status_ < 200 || status_ >= 300) ? THttpFailure::Status
                                                           : THttpFailure::Other;
}

void THttpClient::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

THttpClient::THttpClient() {
  static_assert(kErrorTextSize >= CURL_ERROR_SIZE);
  GlobalInit();
  handle_ = curl_easy_init();
  headers_ = curl_slist_append(nullptr, kAccept);
}

THttpClient::~THttpClient() {
  curl_easy_cleanup(Handle(handle_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

void THttpClient::Disconnect() {
  curl_easy_cleanup(Handle(handle_));
  handle_ = curl_easy_init();
}

void THttpClient::ApplyCommonOptions(TTransfer& transfer) {
  CURL* curl = Handle(handle_);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  ApplyTlsTrust(curl);
  errorText_[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.Connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, SilenceSeconds(timeouts_.Silence));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &THttpClient::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &THttpClient::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &THttpClient::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

long THttpClient::ResponseStatus() const {
  long status = 0;
  curl_easy_getinfo(Handle(handle_), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void THttpClient::Fail(int code, const TTransfer& transfer) const {
  const long status = ResponseStatus();
  std::string reason = transfer.Refusal;
  // libcurl's detailed text names the cause (e.g. which certificate check failed).
  if (reason.empty()) reason = errorText_;
  if (reason.empty()) reason = curl_easy_strerror(static_cast<CURLcode>(code));
  throw THttpError(reason, code, status);
}

int64_t THttpClient::Head(const std::string& url) {
  TTransfer transfer;
  transfer.Client = this;
  CURL* curl = Handle(handle_);
  ApplyCommonOptions(transfer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  const CURLcode code = curl_easy_perform(curl);
  transfer.RethrowCallbackError();
  if (code != CURLE_OK) Fail(code, transfer);
  const long status = ResponseStatus();
  if (!IsSuccess(status)) throw THttpError("HTTP status " + std::to_string(status), 0, status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return static_cast<int64_t>(length);
}

void THttpClient::Get(const std::string& url, int64_t first, int64_t last, TMemoryStream& stream) {
  TTransfer transfer;
  transfer.Client = this;
  transfer.Stream = &stream;
  PerformRanged(transfer, url, first, last);
}

void THttpClient::GetInto(const std::string& url, int64_t first, int64_t last,
                          const TBodySink& sink) {
  TTransfer transfer;
  transfer.Client = this;
  transfer.Sink = &sink;
  PerformRanged(transfer, url, first, last);
}

void THttpClient::PerformRanged(TTransfer& transfer, const std::string& url, int64_t first,
                                int64_t last) {
  transfer.Limit = last - first + 1;
  transfer.Ranged = true;
  CURL* curl = Handle(handle_);
  ApplyCommonOptions(transfer);
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  const CURLcode code = curl_easy_perform(curl);
  transfer.RethrowCallbackError();
  if (transfer.Abandoned) Fail(code, transfer);
  // Whatever the outcome, the stream ends where the last written byte ended.
  if (transfer.Stream) transfer.Stream->SetSize(transfer.Stream->Position());
  const long status = ResponseStatus();
  if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) Fail(code, transfer);
  if (status != 206) {
    transfer.Refusal = "HTTP status " + std::to_string(status) + " to a ranged request";
    throw THttpError(transfer.Refusal, code, status);
  }
}

size_t THttpClient::OnHeader(char*, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<TTransfer*>(context);
  const int64_t bytes = static_cast<int64_t>(size * count);
  transfer.HeaderBytes += bytes;
  if (transfer.HeaderBytes > kMaxHeaderBytes) {
    transfer.Refusal = "response headers larger than 64 KiB";
    return 0;
  }
  return static_cast<size_t>(bytes);
}

size_t THttpClient::OnWrite(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<TTransfer*>(context);
  return transfer.Guarded([&] { return transfer.Write(data, size * count); }, size_t{0});
}

size_t THttpClient::TTransfer::Write(const char* data, size_t size) {
  if (AbandonAtSafePoint()) return 0;
  if (!StatusChecked) {
    StatusChecked = true;
    const long status = Client->ResponseStatus();
    const bool accepted = Ranged ? status == 206 : IsSuccess(status);
    if (!accepted) {
      Refusal = "HTTP status " + std::to_string(status) + (Ranged ? " to a ranged request" : "");
      return 0;
    }
  }
  const int64_t bytes = static_cast<int64_t>(size);
  if (Stream == nullptr && Sink == nullptr) return size;
  // Never write past the asked range: a mirror sending more is at fault.
  const int64_t allowed = std::min(bytes, Limit - Written);
  int64_t kept = allowed;
  if (Sink) {
    kept = static_cast<int64_t>((*Sink)(data, static_cast<size_t>(allowed)));
  } else {
    Stream->Write(data, allowed);
  }
  Written += kept;
  if (Client->onWork_) Client->onWork_(Written);
  if (kept < allowed) {
    Refusal = "request stopped by its receiver";
    return 0;
  }
  if (kept < bytes) {
    Refusal = "response longer than the requested range";
    return 0;
  }
  return size;
}

int THttpClient::OnProgress(void* context, int64_t, int64_t, int64_t, int64_t) {
  auto& transfer = *static_cast<TTransfer*>(context);
  return transfer.Guarded([&] { return transfer.AbandonAtSafePoint() ? 1 : 0; }, 1);
}

}  // namespace fetchwell
