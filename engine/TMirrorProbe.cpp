/*
 * Runs the mirror probe: ProbeMirrorList starts one thread per entry, each running ProbeOne on its
 * own client with the probe's timeouts, and the threads are joined when their vector leaves its
 * block. ProbeOne turns a HEAD result into an outcome and keeps the open client only when the size
 * matches; UsableUrls then picks out the usable URLs.
 */
#include "engine/TMirrorProbe.h"

#include <thread>

#include "platform/THttpClient.h"

namespace fetchwell {

namespace {

// Maps a request failure to a short reason; Other and any unlisted kind fall back to the error's
// own message.
std::string ReasonOf(const THttpError& error) {
  switch (error.Failure()) {
    case THttpFailure::Refused:
      return "refused";
    case THttpFailure::TimedOut:
      return "timed out";
    case THttpFailure::Status:
      return "HTTP " + std::to_string(error.Status());
    case THttpFailure::Tls:
      return std::string("TLS error: ") + error.what();
    case THttpFailure::Other:
      break;
  }
  return error.what();
}

TMirrorOutcome ProbeOne(const std::string& url, int64_t expectedSize, const TEngineOptions& options,
                        const std::function<bool()>& keepGoing) {
  TMirrorOutcome outcome{url, false, {}, {}};
  auto client = std::make_shared<THttpClient>();
  client->SetTimeouts({options.ProbeConnectTimeout, options.ProbeSilenceTimeout});
  if (keepGoing) client->SetSafePoint(keepGoing);
  try {
    const int64_t size = client->Head(url);
    if (size == expectedSize) {
      outcome.Usable = true;
      outcome.Connection = std::move(client);
    } else {
      outcome.Reason =
          "size " + std::to_string(size) + ", expected " + std::to_string(expectedSize);
    }
  } catch (const THttpError& error) {
    // Once keepGoing says false, the failure is blamed on abandoning the probe rather than on the
    // mirror.
    outcome.Reason = keepGoing && !keepGoing() ? std::string("abandoned") : ReasonOf(error);
  }
  return outcome;
}

}  // namespace

std::vector<TMirrorOutcome> ProbeMirrorList(const std::vector<std::string>& mirrors,
                                            int64_t expectedSize, const TEngineOptions& options,
                                            const std::function<bool()>& keepGoing) {
  // Called here, before any asker thread exists.
  THttpClient::GlobalInit();
  std::vector<TMirrorOutcome> outcomes(mirrors.size());
  {
    // Each thread writes only its own entry; joining them publishes every outcome.
    std::vector<std::jthread> askers;
    askers.reserve(mirrors.size());
    for (size_t i = 0; i < mirrors.size(); ++i) {
      // The lambda captures by reference; that holds only because every jthread is joined at the
      // block's end.
      askers.emplace_back(
          [&, i] { outcomes[i] = ProbeOne(mirrors[i], expectedSize, options, keepGoing); });
    }
  }
  return outcomes;
}

std::vector<std::string> UsableUrls(const std::vector<TMirrorOutcome>& outcomes) {
  std::vector<std::string> urls;
  for (const TMirrorOutcome& outcome : outcomes) {
    if (outcome.Usable) urls.push_back(outcome.Url);
  }
  return urls;
}

}  // namespace fetchwell
