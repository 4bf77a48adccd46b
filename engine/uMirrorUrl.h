// The rule a mirror URL must meet, checked before anything is fetched: an absolute http or
// https URL with a host. Depends on nothing but the standard library, so the build can
// compile this same source to check its configured mirror list.
#pragma once

#include <string>
#include <string_view>

namespace fetchwell {

// True when url is an absolute http:// or https:// URL (scheme in any case) with a host, an
// optional port from 1 to 65535 and no space or control character anywhere. Otherwise false,
// and *why (when given) says what is wrong, e.g. "the scheme is not http or https".
bool IsMirrorUrl(std::string_view url, std::string* why = nullptr);

}  // namespace fetchwell
