// The HTTP client's contract against a test mirror on 127.0.0.1.
#include "platform/THttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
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

// Length of the mirrored file in bytes; Head must report exactly this, and every requested range
// lies inside it.
constexpr int64_t kSize = 100000;

// Builds the served bytes from each index, so a byte taken from the wrong offset shows up in a
// comparison; index 8, for example, gives (8 * 131) >> 3 = 131, stored as a char.
std::shared_ptr<const std::string> Content() {
  auto bytes = std::make_shared<std::string>(kSize, '\0');
  for (int64_t i = 0; i < kSize; ++i)
    (*bytes)[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

// Fixture that gives each test a client with short timeouts, a log of every progress report, and a
// mirror started on demand with the faults the test chooses.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timeouts of a few seconds keep the stalling and delaying mirror cases short.
    client_.SetTimeouts({2000ms, 1000ms});
    // Each progress call appends its count, so a test can check the last value reported.
    client_.SetOnWork([this](int64_t cumulative) { work_.push_back(cumulative); });
  }
  // Replaces any earlier mirror, destroying it, with a new one that serves content_ at "/ef/x.exe"
  // with the given faults; the loops below call it once per case.
  TTestMirror& Mirror(TMirrorFaults faults = {}) {
    mirror_ = std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .Content = content_, .Faults = faults});
    // Started before its reference is returned, so the URL can be requested at once.
    mirror_->Start();
    return *mirror_;
  }
  // Inclusive at both ends, like a Range header: Slice(1000, 1999) is 1000 bytes.
  std::string Slice(int64_t first, int64_t last) const {
    return content_->substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  }
  // Copies exactly Size() bytes, whatever the position or any unused buffer behind them.
  static std::string Bytes(const TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()),
                       static_cast<size_t>(stream.Size()));
  }

  std::shared_ptr<const std::string> content_ = Content();
  std::unique_ptr<TTestMirror> mirror_;
  THttpClient client_;
  std::vector<int64_t> work_;
};

// The length comes from a HEAD request, which is the first request the mirror records.
TEST_F(HttpClient, HeadGivesTheContentLength) {
  TTestMirror& mirror = Mirror();
  EXPECT_EQ(client_.Head(mirror.Url()), kSize);
  EXPECT_EQ(mirror.Requests().at(0).Method, "HEAD");
}

// Two ranged GETs append at the stream's position after "ab", ask for their ranges in order, and
// reuse one connection.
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
  // The last report is 100, from 5099 - 5000 + 1 in the second request, not 1100 counted across
  // both requests.
  ASSERT_FALSE(work_.empty());
  EXPECT_EQ(work_.back(), 100);  // cumulative per request, restarting at each
  // The raw request is searched for whole CRLF-bounded lines, so a header carrying extra text
  // would not match.
  const std::string raw = mirror.Requests().at(0).Raw;
  EXPECT_NE(raw.find("\r\nRange: bytes=1000-1999\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"),
            std::string::npos);
  EXPECT_NE(raw.find("\r\nAccept: text/html, */*\r\n"), std::string::npos);
}

TEST_F(HttpClient, EarlyCloseReturnsNormallyWithTheBytesReceived) {
  // The mirror closes the connection after 3000 body bytes, and Get still returns without
  // throwing.
  TTestMirror& mirror = Mirror({.CutAfterBytes = 3000});
  TMemoryStream stream;
  stream.SetSize(9999);  // a larger stream is cut to what was written
  // 10000 bytes are asked for and only 3000 arrive, so the stream that was sized 9999 ends at
  // 3000.
  client_.Get(mirror.Url(), 0, 9999, stream);
  EXPECT_EQ(Bytes(stream), Slice(0, 2999));
}

// One named mirror fault for the parameterised failure test; the name becomes the test's name.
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
  // The "x" written beforehand must survive unchanged and gain nothing after it.
  stream.Write("x", 1);
  EXPECT_THROW(client_.Get(mirror.Url(), 0, 9999, stream), THttpError);
  EXPECT_EQ(Bytes(stream), "x");
}

// Six faults, each of which must end in THttpError: a 404, a redirect, a 200 that ignores the
// range, a refused connection, a connection closed at once, and a silent mirror.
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
  // A 404 makes HEAD throw as well.
  TTestMirror& mirror = Mirror({.NotFound = true});
  EXPECT_THROW(client_.Head(mirror.Url()), THttpError);
}

TEST_F(HttpClient, SafePointSayingStopAbortsWithoutTouchingTheStreamAgain) {
  // Throttling to 50000 bytes per second stretches the 50000-byte body to about a second, so the
  // safe point is called more than once during the transfer.
  TTestMirror& mirror = Mirror({.ThrottleBytesPerSecond = 50000});
  int calls = 0;
  // Returns true on the first two calls and false on the third, which asks the client to stop.
  client_.SetSafePoint([&] { return ++calls < 3; });
  TMemoryStream stream;
  // Sized beforehand, so an unchanged 50000 shows the stream was not cut after the abort.
  stream.SetSize(50000);
  EXPECT_THROW(client_.Get(mirror.Url(), 0, 49999, stream), THttpError);
  EXPECT_EQ(stream.Size(), 50000) << "an abandoned stream may belong to someone else by now";
}

TEST_F(HttpClient, LongerResponseThanAskedIsRefusedAndCutAtTheRangesEnd) {
  // A 206 whose body runs on past the asked range: the client keeps the asked bytes, not one
  // more, and fails the request.
  TTestMirror& mirror = Mirror({.ExtraBodyBytes = 500});
  TMemoryStream stream;
  stream.Write("ab", 2);
  try {
    // 1000 bytes are asked for, and the mirror's body runs 500 bytes longer.
    client_.Get(mirror.Url(), 1000, 1999, stream);
    ADD_FAILURE() << "a body longer than the range was accepted";
  } catch (const THttpError& error) {
    EXPECT_STREQ(error.what(), "response longer than the requested range");
  }
  EXPECT_EQ(Bytes(stream), "ab" + Slice(1000, 1999));
  ASSERT_FALSE(work_.empty());
  // Progress stops at 1000, so the 500 surplus bytes are never counted.
  EXPECT_EQ(work_.back(), 1000);
}

// Headers are bounded in all, not per line: many lines of 1 KiB each pass libcurl's own
// per-line limit, so only the client's sum can stop them.
TEST_F(HttpClient, ResponseHeadersOver64KiBInAllFailTheRequest) {
  struct TCase {
    int64_t ExtraHeaderBytes;
    bool Accepted;
  };
  // 60 KiB of extra headers fits under the 64 KiB total and passes; 65 KiB and 1 MiB both fail.
  for (const TCase& c :
       {TCase{60 * 1024, true}, TCase{65 * 1024, false}, TCase{1024 * 1024, false}}) {
    SCOPED_TRACE(c.ExtraHeaderBytes);
    TTestMirror& mirror = Mirror({.ExtraHeaderBytes = c.ExtraHeaderBytes});
    TMemoryStream stream;
    if (c.Accepted) {
      EXPECT_EQ(client_.Head(mirror.Url()), kSize);
      client_.Get(mirror.Url(), 0, 999, stream);
      EXPECT_EQ(Bytes(stream), Slice(0, 999));
      continue;
    }
    // The bound applies to HEAD as well as to GET.
    EXPECT_THROW(client_.Head(mirror.Url()), THttpError);
    try {
      client_.Get(mirror.Url(), 0, 999, stream);
      ADD_FAILURE() << "a head over the bound was accepted";
    } catch (const THttpError& error) {
      EXPECT_STREQ(error.what(), "response headers larger than 64 KiB");
    }
    // A refused response leaves the stream empty.
    EXPECT_EQ(stream.Size(), 0);
  }
}

// A handler that throws inside the transfer: the exception reaches the caller unchanged,
// after libcurl has returned, and the same client serves the next request.
TEST_F(HttpClient, ExceptionFromAHandlerComesOutOfGetAndTheClientStaysUsable) {
  struct TCase {
    const char* Name;
    bool FromSafePoint;
  };
  for (const TCase& c : {TCase{"work handler", false}, TCase{"safe point", true}}) {
    SCOPED_TRACE(c.Name);
    TTestMirror& mirror = Mirror();
    // Cleared after the first Get, so the same handlers then let the follow-up request through.
    bool armed = true;
    const auto maybeThrow = [&] {
      if (armed) throw std::logic_error(c.Name);
    };
    if (c.FromSafePoint) {
      // The safe point throws before it can return true.
      client_.SetSafePoint([&] {
        maybeThrow();
        return true;
      });
    } else {
      client_.SetOnWork([&](int64_t) { maybeThrow(); });
    }
    TMemoryStream stream;
    try {
      client_.Get(mirror.Url(), 0, 9999, stream);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), c.Name);
    }
    // Disarmed, so the next Get on the same client shows that the client still works after the
    // exception.
    armed = false;
    TMemoryStream next;
    client_.Get(mirror.Url(), 100, 199, next);
    EXPECT_EQ(Bytes(next), Slice(100, 199));
    // Both handlers are cleared so the next case starts with only its own thrower; this also drops
    // the fixture's progress recorder.
    client_.SetSafePoint(nullptr);
    client_.SetOnWork(nullptr);
  }
}

TEST_F(HttpClient, ExceptionFromTheSafePointComesOutOfHead) {
  // The header is held back for 1500 ms, longer than a second, so the safe point is called before
  // any response arrives.
  TTestMirror& mirror = Mirror({.HeaderDelayMs = 1500});  // a silent second calls it
  // The std::out_of_range must reach the caller as itself, not wrapped in THttpError.
  client_.SetSafePoint([]() -> bool { throw std::out_of_range("stop"); });
  EXPECT_THROW(client_.Head(mirror.Url()), std::out_of_range);
}

}  // namespace
}  // namespace fetchwell
