// The HTTP client's contract against a test mirror on 127.0.0.1.
#include "platform/THttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TTestMirror.h"

namespace fetchwell {
namespace {

using namespace std::chrono_literals;
using test::TMirrorFaults;
using test::TMirrorOptions;
using test::TRefuseMode;
using test::TTestMirror;

constexpr int64_t kSize = 100000;

std::shared_ptr<const std::string> Content() {
  auto bytes = std::make_shared<std::string>(kSize, '\0');
  for (int64_t i = 0; i < kSize; ++i)
    (*bytes)[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetTimeouts({2000ms, 1000ms});
    client_.SetOnWork([this](int64_t cumulative) { work_.push_back(cumulative); });
  }
  TTestMirror& Mirror(TMirrorFaults faults = {}) {
    mirror_ = std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .Content = content_, .Faults = faults});
    mirror_->Start();
    return *mirror_;
  }
  std::string Slice(int64_t first, int64_t last) const {
    return content_->substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  }
  static std::string Bytes(const TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()),
                       static_cast<size_t>(stream.Size()));
  }

  std::shared_ptr<const std::string> content_ = Content();
  std::unique_ptr<TTestMirror> mirror_;
  THttpClient client_;
  std::vector<int64_t> work_;
};

TEST_F(HttpClient, HeadGivesTheContentLength) {
  TTestMirror& mirror = Mirror();
  EXPECT_EQ(client_.Head(mirror.Url()), kSize);
  EXPECT_EQ(mirror.Requests().at(0).Method, "HEAD");
}

TEST_F(HttpClient, RangedGetAppendsAtThePositionOverOneConnection) {
  TTestMirror& mirror = Mirror();
  TMemoryStream stream;
  stream.Write("ab", 2);
  client_.Get(mirror.Url(), 1000, 1999, stream);
  client_.Get(mirror.Url(), 5000, 5099, stream);
  EXPECT_EQ(Bytes(stream), "ab" + Slice(1000, 1999) + Slice(5000, 5099));
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(mirror.RangeHeaders(),
            (std::vector<std::string>{"bytes=1000-1999", "bytes=5000-5099"}));
  EXPECT_EQ(mirror.ConnectionCount(), 1);
  ASSERT_FALSE(work_.empty());
  EXPECT_EQ(work_.back(), 100);  // cumulative per request, restarting at each
  const std::string raw = mirror.Requests().at(0).Raw;
  EXPECT_NE(raw.find("\r\nRange: bytes=1000-1999\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"),
            std::string::npos);
  EXPECT_NE(raw.find("\r\nAccept: text/html, */*\r\n"), std::string::npos);
}

TEST_F(HttpClient, EarlyCloseReturnsNormallyWithTheBytesReceived) {
  TTestMirror& mirror = Mirror({.CutAfterBytes = 3000});
  TMemoryStream stream;
  stream.SetSize(9999);  // a larger stream is cut to what was written
  client_.Get(mirror.Url(), 0, 9999, stream);
  EXPECT_EQ(Bytes(stream), Slice(0, 2999));
}

struct TFailureCase {
  const char* Name;
  TMirrorFaults Faults;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const TFailureCase& value, std::ostream* out) {
  *out << value.Name;
}

class HttpClientFailure : public HttpClient, public ::testing::WithParamInterface<TFailureCase> {};

// Each of these throws, and nothing lands in the stream beyond what it held.
TEST_P(HttpClientFailure, GetThrowsAndWritesNothing) {
  TTestMirror& mirror = Mirror(GetParam().Faults);
  TMemoryStream stream;
  stream.Write("x", 1);
  EXPECT_THROW(client_.Get(mirror.Url(), 0, 9999, stream), THttpError);
  EXPECT_EQ(Bytes(stream), "x");
}

INSTANTIATE_TEST_SUITE_P(
    EachFailure, HttpClientFailure,
    ::testing::Values(TFailureCase{"NotFound", {.NotFound = true}},
                      TFailureCase{"Redirect", {.RedirectTo = "http://127.0.0.1:9/x"}},
                      TFailureCase{"IgnoredRange", {.IgnoreRange = true}},
                      TFailureCase{"Refused", {.Refuse = TRefuseMode::CloseListener}},
                      TFailureCase{"ClosedAtOnce", {.Refuse = TRefuseMode::AcceptThenClose}},
                      TFailureCase{"Silent", {.Stall = true}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HttpClient, HeadOfAFailingMirrorThrows) {
  TTestMirror& mirror = Mirror({.NotFound = true});
  EXPECT_THROW(client_.Head(mirror.Url()), THttpError);
}

TEST_F(HttpClient, SafePointSayingStopAbortsWithoutTouchingTheStreamAgain) {
  TTestMirror& mirror = Mirror({.ThrottleBytesPerSecond = 50000});
  int calls = 0;
  client_.SetSafePoint([&] { return ++calls < 3; });
  TMemoryStream stream;
  stream.SetSize(50000);
  EXPECT_THROW(client_.Get(mirror.Url(), 0, 49999, stream), THttpError);
  EXPECT_EQ(stream.Size(), 50000) << "an abandoned stream may belong to someone else by now";
}

TEST_F(HttpClient, LongerResponseThanAskedIsCutAtTheRangesEnd) {
  // A 206 whose body runs on: the client writes the asked bytes and no more.
  TTestMirror& mirror = Mirror({.WrongContentLength = true});
  TMemoryStream stream;
  client_.Get(mirror.Url(), 0, 999, stream);
  EXPECT_LE(stream.Size(), 1000);
  EXPECT_EQ(Bytes(stream), Slice(0, stream.Size() - 1));
}

}  // namespace
}  // namespace fetchwell
