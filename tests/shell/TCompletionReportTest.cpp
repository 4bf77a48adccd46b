/*
 * Tests the pieces of the completion report: the average speed figure, percent-encoding, the
 * report URL with its fixed key order, the time-zone bias taken from TZ, and SendCompletionReport
 * against local servers. Sending is checked with a recording mirror for the request line and
 * headers, and against an error status, a refused connection, a stalled server, and an HTTPS
 * server whose CA is trusted only through SSL_CERT_FILE. ScopedTimeZone puts TZ back after each
 * case.
 */
#include "shell/TCompletionReport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/TTimeZone.h"
#include "tests/support/DemoTarget.h"
#include "tests/support/ReportDefaults.h"
#include "tests/support/THeldPort.h"
#include "tests/support/TNginxMirror.h"
#include "tests/support/TSandbox.h"
#include "tests/support/TScopedEnvironment.h"
#include "tests/support/TTestCa.h"
#include "tests/support/TTestMirror.h"

namespace fetchwell::test {
namespace {

TEST(AverageSpeedTest, IsWholeKilobytesPerSecondOverTheWholeDownload) {
  FETCHWELL_SKIP_UNLESS_DEMO_TARGET();  // the figures are the demo installer's 721731.8 KB
  // Truncating whole kilobytes over the given seconds: 1000 s gives 721731 / 1000 = 721, 721732 s
  // drops below one KB and gives 0, and 0 s gives 0 rather than dividing by zero.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},      {1, 721731}, {1000, 721},
                                               {721731, 1}, {721732, 0}, {2000000000, 0}};
  for (const auto& [seconds, speed] : cases) {
    EXPECT_EQ(AverageSpeedKB(seconds), speed) << seconds;
  }
}

TEST(PercentEncodeTest, KeepsAStampAndEscapesEverythingThatCouldChangeTheQuery) {
  EXPECT_EQ(PercentEncode("20081112093000"), "20081112093000");
  // '&', '=', ' ' and '#' would change the query, so they become %26, %3D, %20 and %23.
  EXPECT_EQ(PercentEncode("2008&speed=9 x#"), "2008%26speed%3D9%20x%23");
  // The unreserved '-', '.', '_' and '~' stay; '/' and the non-ASCII byte are escaped with
  // uppercase hex.
  EXPECT_EQ(PercentEncode("a-b.c_d~e/\xE9"), "a-b.c_d~e%2F%E9");
  EXPECT_EQ(PercentEncode(""), "");
}

TEST(ReportUrlTest, HoldsTheKeysInOrder) {
  TReportValues values;
  values.StartStamp = "20081112093000";
  values.TimeZoneBias = -480;
  values.RunCount = 3;
  values.ElapsedSeconds = 1000;
  // The keys come in the order name, start, timezone, times, speed, version; speed is derived from
  // ElapsedSeconds, not stored.
  EXPECT_EQ(BuildReportUrl("stats.example:8080", values),
            "http://stats.example:8080/downloader.php?name=" + ExpectedReportName() +
                "&start=20081112093000&timezone=-480&times=3&speed=" +
                std::to_string(AverageSpeedKB(1000)) + "&version=" + ExpectedReportVersion());
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into old_ because setenv may invalidate the pointer getenv returned.
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ now rather than keep a cached zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(TimeZoneBiasTest, IsUtcMinusLocalStandardTimeWithoutDaylightSaving) {
  // Bias is UTC minus local standard time in minutes: CST-8 is eight hours east, so -480; IST-5:30
  // gives -330; the EST5EDT rule still gives 300, so daylight saving is ignored.
  const std::pair<const char*, int32_t> cases[] = {{"CST-8", -480},
                                                   {"EST5", 300},
                                                   {"UTC", 0},
                                                   {"EST5EDT,M3.2.0,M11.1.0", 300},
                                                   {"IST-5:30", -330}};
  for (const auto& [zone, bias] : cases) {
    const ScopedTimeZone scoped(zone);
    EXPECT_EQ(GetTimeZoneBias(), bias) << zone;
  }
}

class ReportSendTest : public ::testing::Test {
 protected:
  static TMirrorOptions RecorderOptions() {
    TMirrorOptions options;
    options.Recorder = true;
    return options;
  }
};

TEST_F(ReportSendTest, SendsTheUrlWithTheClientHeaders) {
  const std::pair<const char*, std::string> zones[] = {
      {"CST-8", "-480"}, {"EST5", "300"}, {"UTC", "0"}};
  for (const auto& [zone, expected] : zones) {
    const ScopedTimeZone scoped(zone);
    TTestMirror server(RecorderOptions());
    server.Start();
    // Run count 2 and 0 elapsed seconds, so the URL carries times=2 and speed=0.
    TReportValues values{"20240102030405", GetTimeZoneBias(), 2, 0};
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_TRUE(SendCompletionReport(BuildReportUrl(host, values), std::chrono::seconds(10)));

    const std::vector<THttpRequestHead> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << zone;
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/downloader.php?name=" + ExpectedReportName() +
                                      "&start=20240102030405&timezone=" + expected +
                                      "&times=2&speed=0&version=" + ExpectedReportVersion());
    EXPECT_EQ(requests[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(requests[0].Header("Accept"), "text/html, */*");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/html");
    // Host carries the port as well, since the server is not on the default port.
    EXPECT_EQ(requests[0].Header("Host"), host);
    server.Stop();
  }
}

TEST_F(ReportSendTest, AnErrorStatusStillCountsAsAnswered) {
  TMirrorOptions options = RecorderOptions();
  // A 404 still proves the server received the report, so sending counts as done.
  options.Faults.NotFound = true;
  TTestMirror server(options);
  server.Start();
  EXPECT_TRUE(SendCompletionReport(server.Url("/downloader.php?x=1"), std::chrono::seconds(10)));
}

TEST_F(ReportSendTest, FailsWhenNobodyListens) {
  const THeldPort deadPort;  // bound, never listening: the connection is refused
  EXPECT_FALSE(SendCompletionReport(deadPort.Url("/downloader.php"), std::chrono::seconds(1)));
}

TEST_F(ReportSendTest, GivesUpAfterTheTimeOutWhenTheServerNeverAnswers) {
  TMirrorOptions options = RecorderOptions();
  options.Faults.Stall = true;
  TTestMirror server(options);
  server.Start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendCompletionReport(server.Url("/downloader.php"), std::chrono::seconds(1)));
  // Only a guard against a hang; the bound is the time-out given above.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Exactly one request reached the stalled server, so the failure came from the timeout and not
  // from a refused connection.
  EXPECT_EQ(server.RequestCount(), 1);
}

// The report over HTTPS trusts what the mirrors trust: the CA named by SSL_CERT_FILE here,
// and nothing the system store does not hold without it.
class ReportOverHttps : public TSandbox {};

// The same server is tried first with no CA variables set and then with SSL_CERT_FILE naming the
// test CA; only the second attempt may succeed. CURL_CA_BUNDLE and SSL_CERT_DIR are unset in both
// passes so neither can add trust.
TEST_F(ReportOverHttps, IsAnsweredOnlyWhenTheCertificateIsTrusted) {
  const TTestCa ca(Dir(), "report-ca");
  WriteAll(Path("x.exe"), "x");
  TNginxMirror server(TNginxOptions{.ServedFile = Path("x.exe"),
                                    .TlsCertificate = ca.ServerCertificate(),
                                    .TlsKey = ca.ServerKey()});
  server.Start();
  const std::string url = server.Url("/downloader.php?x=1");
  for (const bool trusted : {false, true}) {
    TScopedEnvironment environment;
    environment.Unset("CURL_CA_BUNDLE");
    environment.Unset("SSL_CERT_DIR");
    if (trusted) {
      environment.Set("SSL_CERT_FILE", ca.CaFile());
    } else {
      environment.Unset("SSL_CERT_FILE");
    }
    EXPECT_EQ(SendCompletionReport(url, std::chrono::seconds(10)), trusted)
        << (trusted ? "trusted" : "untrusted");
  }
}

}  // namespace
}  // namespace fetchwell::test
