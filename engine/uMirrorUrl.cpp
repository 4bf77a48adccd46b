#include "engine/uMirrorUrl.h"

#include <cctype>

namespace fetchwell {
namespace {

bool Refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be lower case, as both callers pass it.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Bytes below 0x21 and DEL: libcurl would send them as they are or refuse the URL.
bool HasSpaceOrControl(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool IsPort(std::string_view digits) {
  // At most five digits keep value well inside long's range before the range check, which refuses
  // "0" and "65536".
  if (digits.empty() || digits.size() > 5) return false;
  long value = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// host[:port], the host a name, an IPv4 address or a bracketed IPv6 address.
bool CheckHostAndPort(std::string_view hostPort, std::string* why) {
  std::string_view host = hostPort;
  std::string_view port;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Refuse(why, "the IPv6 host has no closing ]");
    // "[::1]:80" gives host "::1" and port "80"; "[]" leaves an empty host, refused below.
    host = hostPort.substr(1, close - 1);
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Refuse(why, "unexpected text after the IPv6 host");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) return Refuse(why, "no host");
  // An unbracketed IPv6 address such as "::1" splits into host ":" and port "1" and is refused
  // here.
  if (host.find_first_of(":[]") != std::string_view::npos && hostPort.front() != '[') {
    return Refuse(why, "the host is not valid");
  }
  if (hasPort && !IsPort(port)) return Refuse(why, "the port is not a number from 1 to 65535");
  return true;
}

}  // namespace

bool IsMirrorUrl(std::string_view url, std::string* why) {
  if (HasSpaceOrControl(url)) return Refuse(why, "it contains a space or a control character");
  std::string_view rest;
  if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return Refuse(why, "not an absolute http:// or https:// URL");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is allowed (a private mirror may need it); the host follows its "@".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return CheckHostAndPort(authority, why);
}

}  // namespace fetchwell
