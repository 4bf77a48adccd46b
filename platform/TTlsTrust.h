// The certificates a libcurl request trusts: the system's store, or the CA bundle or folder
// named by the environment as the curl tool reads it. libcurl itself ignores these variables,
// so without this a publisher's private CA would work with curl and not with us.
#pragma once

#include <curl/curl.h>

#include <string>

namespace fetchwell {

struct TTlsTrust {
  std::string CaFile;  // empty: libcurl's built-in bundle (the system store)
  std::string CaPath;  // empty: libcurl's built-in folder
};

// As the curl tool does: CURL_CA_BUNDLE when set; otherwise SSL_CERT_DIR and SSL_CERT_FILE.
// Empty variables count as unset.
TTlsTrust TlsTrustFromEnvironment();

// Applies TlsTrustFromEnvironment() to a handle; peer and host checks stay on.
void ApplyTlsTrust(CURL* curl);

}  // namespace fetchwell
