// The mirror probe: one HEAD to every list entry at once, each on its own connection with the
// probe's connect and silence bounds, so dead or silent entries cost those bounds once in
// all rather than once each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/TEngineOptions.h"
#include "platform/THttpClient.h"

namespace fetchwell {

// What the probe found out about one list entry. Reason is empty for a usable entry, else
// one of "refused", "timed out", "HTTP <status>", "size <n>, expected <m>",
// "TLS error: <text>", or libcurl's own text for anything else.
struct TMirrorOutcome {
  std::string Url;
  bool Usable = false;
  std::string Reason;
  // A usable entry's probe connection, still open: its first block request then costs no
  // new connect. Empty for the others.
  std::shared_ptr<THttpClient> Connection{};
};

// One outcome per entry of `mirrors`, in list order (duplicates probed and reported each).
// An entry is usable when its HEAD gets a 2xx reply whose Content-Length is expectedSize.
// keepGoing is asked now and then by every request; once it says false the probe ends soon
// and the entries not yet answered come back as not usable ("abandoned").
std::vector<TMirrorOutcome> ProbeMirrorList(const std::vector<std::string>& mirrors,
                                            int64_t expectedSize, const TEngineOptions& options,
                                            const std::function<bool()>& keepGoing = {});

// The usable entries' URLs, in list order.
std::vector<std::string> UsableUrls(const std::vector<TMirrorOutcome>& outcomes);

}  // namespace fetchwell
