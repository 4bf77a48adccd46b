// HTTPS mirrors: the client trusts the system store or the CA that SSL_CERT_FILE,
// SSL_CERT_DIR or CURL_CA_BUNDLE names (curl's precedence), and refuses any other
// certificate with its reason. Against nginx with TLS and CAs made by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/THttpClient.h"
#include "platform/TTlsTrust.h"
#include "tests/support/TNginxMirror.h"
#include "tests/support/TSandbox.h"
#include "tests/support/TScopedEnvironment.h"
#include "tests/support/TTestCa.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// The three variables that can name trusted CAs; the constructor unsets all of them, so each case
// sets only what it lists.
const std::vector<std::string> kTrustVariables = {"CURL_CA_BUNDLE", "SSL_CERT_FILE",
                                                  "SSL_CERT_DIR"};

// Where a case points each variable: at the mirror's CA, at another CA, or at nothing.
enum class TPoint { Unset, Empty, MirrorCaFile, MirrorCaFolder, OtherCaFile };

// Where each of the three variables points, and whether HEAD and GET should then succeed.
struct TTrustCase {
  const char* Name;
  TPoint CurlCaBundle;
  TPoint SslCertFile;
  TPoint SslCertDir;
  bool Trusted;
};

void PrintTo(const TTrustCase& value, std::ostream* out) {
  *out << value.Name;
}

// Fixture that makes two CAs in the sandbox, serves a 300000-byte file over TLS with a certificate
// from mirrorCa_, and clears the trust variables.
class HttpsTrust : public TSandbox, public ::testing::WithParamInterface<TTrustCase> {
 protected:
  HttpsTrust()
      : mirrorCa_(Dir(), "mirror-ca"),
        otherCa_(Dir(), "other-ca"),
        content_(PseudoRandomContent(300000)) {
    // The file is written before the server starts, so the first request finds it.
    WriteAll(Dir() + "/served.bin", content_);
    nginx_ = std::make_unique<TNginxMirror>(TNginxOptions{
        .ServedFile = Dir() + "/served.bin",
        .UrlPath = "/ef/x.exe",
        .TlsCertificate = mirrorCa_.ServerCertificate(),
        .TlsKey = mirrorCa_.ServerKey(),
    });
    nginx_->Start();
    for (const std::string& name : kTrustVariables)
      environment_.Unset(name);
  }

  // Deterministic bytes: each step multiplies and adds with 32-bit wraparound, and the top 8 bits
  // of the state become the byte.
  static std::string PseudoRandomContent(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }
  // Unset does nothing because the constructor has already removed every trust variable; Empty
  // sets a variable to "", which one case expects to be treated as unset.
  void Point(const std::string& name, TPoint point) {
    switch (point) {
      case TPoint::Unset:
        break;
      case TPoint::Empty:
        environment_.Set(name, "");
        break;
      case TPoint::MirrorCaFile:
        environment_.Set(name, mirrorCa_.CaFile());
        break;
      case TPoint::MirrorCaFolder:
        environment_.Set(name, mirrorCa_.CaFolder());
        break;
      case TPoint::OtherCaFile:
        environment_.Set(name, otherCa_.CaFile());
        break;
    }
  }

  TTestCa mirrorCa_;
  TTestCa otherCa_;
  std::string content_;
  std::unique_ptr<TNginxMirror> nginx_;
  TScopedEnvironment environment_;
};

TEST_P(HttpsTrust, HeadAndGetFollowTheTrustedCa) {
  const TTrustCase& c = GetParam();
  Point("CURL_CA_BUNDLE", c.CurlCaBundle);
  Point("SSL_CERT_FILE", c.SslCertFile);
  Point("SSL_CERT_DIR", c.SslCertDir);
  // A plain http URL would skip the certificate check altogether, so the case must run over https.
  ASSERT_EQ(nginx_->Url().rfind("https://", 0), 0u);

  THttpClient client;
  client.SetTimeouts({5000ms, 5000ms});
  if (c.Trusted) {
    EXPECT_EQ(client.Head(nginx_->Url()), static_cast<int64_t>(content_.size()));
    TMemoryStream block;
    // 1000 to 70999 inclusive is 70000 bytes, checked byte for byte against the served file.
    client.Get(nginx_->Url(), 1000, 70999, block);
    ASSERT_EQ(block.Size(), 70000);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(block.Data()), 70000) ==
                content_.substr(1000, 70000));
    return;
  }
  // Both HEAD and GET must refuse the certificate with a TLS failure.
  for (const bool head : {true, false}) {
    try {
      TMemoryStream block;
      if (head) {
        client.Head(nginx_->Url());
      } else {
        client.Get(nginx_->Url(), 0, 99, block);
      }
      ADD_FAILURE() << (head ? "HEAD" : "GET") << " passed an untrusted certificate";
    } catch (const THttpError& error) {
      // The failure is classified as a TLS failure, not as a connection or HTTP failure.
      EXPECT_EQ(error.Failure(), THttpFailure::Tls) << error.what();
      // libcurl's own text names the failed check, not just "peer certificate not OK".
      EXPECT_NE(std::string(error.what()).find("certificate problem"), std::string::npos)
          << error.what();
    }
  }
}

// The system store alone rejects the test CA; each variable alone naming the mirror's CA is
// trusted; another CA is refused; CURL_CA_BUNDLE naming the other CA wins over SSL_CERT_FILE; an
// empty CURL_CA_BUNDLE leaves SSL_CERT_FILE in effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsTrust,
    ::testing::Values(
        TTrustCase{"SystemStoreAlone", TPoint::Unset, TPoint::Unset, TPoint::Unset, false},
        TTrustCase{"SslCertFile", TPoint::Unset, TPoint::MirrorCaFile, TPoint::Unset, true},
        TTrustCase{"SslCertDir", TPoint::Unset, TPoint::Unset, TPoint::MirrorCaFolder, true},
        TTrustCase{"CurlCaBundle", TPoint::MirrorCaFile, TPoint::Unset, TPoint::Unset, true},
        TTrustCase{"OtherCa", TPoint::Unset, TPoint::OtherCaFile, TPoint::Unset, false},
        TTrustCase{"CurlCaBundleWinsOverSslCertFile", TPoint::OtherCaFile, TPoint::MirrorCaFile,
                   TPoint::Unset, false},
        TTrustCase{"EmptyCurlCaBundleCountsAsUnset", TPoint::Empty, TPoint::MirrorCaFile,
                   TPoint::Unset, true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace fetchwell::test
