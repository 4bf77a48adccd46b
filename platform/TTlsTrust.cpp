/*
 * Reads the CA bundle and folder variables into a TTlsTrust and sets them on a libcurl handle. Any
 * empty field is left to libcurl's own defaults, while peer and host verification are always
 * switched on.
 */
#include "platform/TTlsTrust.h"

#include <cstdlib>

namespace fetchwell {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

TTlsTrust TlsTrustFromEnvironment() {
  TTlsTrust trust;
  trust.CaFile = Variable("CURL_CA_BUNDLE");
  // Returning here means SSL_CERT_DIR and SSL_CERT_FILE are never read while the bundle variable
  // is set.
  if (!trust.CaFile.empty()) return trust;
  trust.CaPath = Variable("SSL_CERT_DIR");
  trust.CaFile = Variable("SSL_CERT_FILE");
  return trust;
}

void ApplyTlsTrust(CURL* curl) {
  const TTlsTrust trust = TlsTrustFromEnvironment();
  // libcurl copies the strings.
  if (!trust.CaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, trust.CaFile.c_str());
  if (!trust.CaPath.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, trust.CaPath.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

}  // namespace fetchwell
