/*
 * Exercises the in-process HTTP mirror from outside, through a curl client. The fixture builds a
 * mirror over a fixed pseudo-random buffer, starts it, and fetches byte ranges through one
 * TCurlProbe whose handle keeps its connection between requests. Each test sets a TMirrorFaults
 * value at start, or swaps it while the mirror runs with SetFaults or UpdateFaults. It then
 * compares the reply's bytes, status and headers with slices of the same buffer and reads the
 * mirror's counters. Later groups cover limits shared by all connections, cutting connections,
 * stopping under load, the connection cap and the recorder mode.
 */
#include "tests/support/TTestMirror.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/TCurlProbe.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

// Registered during static initialization so gtest sets the curl environment up and tears it down
// around the tests of this binary; the pointer is not read anywhere here.
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new TCurlEnvironment);

// Size of the fixture's buffer; the expected Content-Range totals of /10000 and the suffix and
// clamped cases below all follow from it.
constexpr int64_t kSize = 10000;

// Builds a deterministic buffer: a fixed seed is advanced by a linear congruential step per byte,
// keeping the top eight bits of the 32-bit state, so every mirror of the same size serves
// identical bytes on every run. Unsigned wraparound makes the overflowing multiply well defined.
std::shared_ptr<const std::string> MakeContent(int64_t size) {
  auto content = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  uint32_t state = 12345;
  for (char& byte : *content) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

// Inclusive on both ends, like an HTTP byte range: Slice(text, 9990, 9999) takes 9999 - 9990 + 1 =
// 10 bytes. first past the text's size makes substr throw.
std::string Slice(const std::string& text, int64_t first, int64_t last) {
  return text.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

// The appended CRLF forces the searched text to end a header line, so a Content-Range whose total
// ran on past 10000 would not match.
bool HasHeader(const std::string& head, const std::string& line) {
  return head.find(line + "\r\n") != std::string::npos;
}

// A started mirror of kSize pseudo-random bytes at /ef/x.exe.
class TestMirror : public ::testing::Test {
 protected:
  // Builds a fresh mirror over content_ on each call, so the fault set is fixed at start and
  // changes later only through SetFaults or UpdateFaults.
  void StartWith(TMirrorFaults faults = {}, int maxConnections = 64) {
    mirror_ = std::make_unique<TTestMirror>(
        TMirrorOptions{.Content = content_, .MaxConnections = maxConnections, .Faults = faults});
    mirror_->Start();
  }
  // Uses the fixture's single probe, so consecutive Gets can reuse its keep-alive connection; an
  // empty range asks for the whole body.
  TCurlReply Get(const std::string& range, long timeoutMs = 10000) {
    return curl_.Fetch(mirror_->Url(), {.Range = range, .TimeoutMs = timeoutMs});
  }

  // Declared before mirror_ so it exists when StartWith hands it to the mirror; every reply is
  // checked against it.
  std::shared_ptr<const std::string> content_ = MakeContent(kSize);
  std::unique_ptr<TTestMirror> mirror_;
  TCurlProbe curl_;
};

// ---- Plain serving ---------------------------------------------------------------------------

TEST_F(TestMirror, AnswersEachRangeFormWithExactBytes) {
  struct TCase {
    const char* Range;
    int64_t First, Last;
  };
  // Open and suffix forms resolve against 10000 bytes: "9000-" ends at 9999, "9000-20000" is
  // clamped to 9999, and "-10" means the last ten bytes, 9990-9999.
  const TCase cases[] = {
      {"0-0", 0, 0},
      {"0-99", 0, 99},
      {"4096-5119", 4096, 5119},
      {"9990-9999", 9990, 9999},
      {"9999-9999", 9999, 9999},
      {"9000-", 9000, 9999},
      {"0-", 0, 9999},
      {"9000-20000", 9000, 9999},
      {"-10", 9990, 9999},
  };
  StartWith();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Range);
    TCurlReply reply = Get(c.Range);
    EXPECT_EQ(reply.Code, CURLE_OK);
    EXPECT_EQ(reply.Status, 206);
    EXPECT_EQ(reply.Body, Slice(*content_, c.First, c.Last));
    EXPECT_TRUE(HasHeader(reply.Headers, "Content-Range: bytes " + std::to_string(c.First) + "-" +
                                             std::to_string(c.Last) + "/10000"));
  }
}

TEST_F(TestMirror, AnswersWholeContentWithoutRangeAndSizeOnHead) {
  StartWith();
  TCurlReply whole = Get("");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, *content_);

  // A HEAD reports the full size in Content-Length with no body, and the mirror counts it apart
  // from the GET above, one of each.
  TCurlReply head = curl_.Fetch(mirror_->Url(), {.Head = true});
  EXPECT_EQ(head.Code, CURLE_OK);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.ContentLength, kSize);
  EXPECT_TRUE(head.Body.empty());
  EXPECT_EQ(mirror_->HeadCount(), 1);
  EXPECT_EQ(mirror_->GetCount(), 1);
}

TEST_F(TestMirror, AnswersUnsatisfiableRangesWith416) {
  StartWith();
  // Each range starts at or past the last byte, 9999, so none can be satisfied and the reply names
  // only the total.
  for (const char* range : {"10000-", "10000-10010", "20000-30000"}) {
    SCOPED_TRACE(range);
    TCurlReply reply = Get(range);
    EXPECT_EQ(reply.Status, 416);
    EXPECT_TRUE(HasHeader(reply.Headers, "Content-Range: bytes */10000"));
    EXPECT_TRUE(reply.Body.empty());
  }
}

TEST_F(TestMirror, AnswersOtherPathsWith404) {
  StartWith();
  // FailOnError turns the 404 into a curl error code while the status is still read.
  TCurlReply reply = curl_.Fetch(mirror_->Url("/ef/other.exe"), {.FailOnError = true});
  EXPECT_EQ(reply.Code, CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(reply.Status, 404);
  // The query does not change the served path.
  EXPECT_EQ(curl_.Fetch(mirror_->Url("/ef/x.exe?a=1"), {.Range = "0-9"}).Status, 206);
}

TEST_F(TestMirror, KeepsOneConnectionAcrossRequestsOfOneHandle) {
  StartWith();
  // The HEAD opens the connection and both GETs reuse it: three requests on one accepted
  // connection.
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).NewConnections, 1);
  EXPECT_EQ(Get("0-4999").NewConnections, 0);
  EXPECT_EQ(Get("5000-9999").NewConnections, 0);
  EXPECT_EQ(mirror_->ConnectionCount(), 1);
  EXPECT_EQ(mirror_->RequestCount(), 3);
}

TEST_F(TestMirror, RecordsExactRequestHeads) {
  // Three mebibytes, so the second range, 1348576-2097151, lies wholly inside the buffer.
  auto big = MakeContent(3 * 1048576);
  TTestMirror mirror({.Content = big});
  mirror.Start();
  TCurlReply reply = curl_.Fetch(mirror.Url("/ef/x.exe?from=test"), {.Range = "0-1048575"});
  ASSERT_EQ(reply.Code, CURLE_OK);
  ASSERT_EQ(reply.Body.size(), 1048576u);
  curl_.Fetch(mirror.Url(), {.Range = "1348576-2097151"});

  std::vector<THttpRequestHead> requests = mirror.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/ef/x.exe?from=test");
  EXPECT_TRUE(HasHeader(requests[0].Raw, "Range: bytes=0-1048575"));
  // The lowercase name expects the header lookup to ignore case.
  EXPECT_EQ(requests[0].Header("user-agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[0].Header("Accept"), "text/html, */*");
  // The raw head is kept whole, down to the blank line that ends it.
  EXPECT_EQ(requests[0].Raw.substr(requests[0].Raw.size() - 4), "\r\n\r\n");
  EXPECT_EQ(mirror.RangeHeaders(),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1348576-2097151"}));
  // Body bytes of both replies: 1048576 + 748576 = 1797152; BytesSent also counts status lines and
  // headers, so it must be greater.
  EXPECT_EQ(mirror.BodyBytesSent(), 1048576 + (2097151 - 1348576 + 1));
  EXPECT_GT(mirror.BytesSent(), mirror.BodyBytesSent());

  // ClearRecords drops the recorded heads and resets the GET count as well.
  mirror.ClearRecords();
  EXPECT_TRUE(mirror.Requests().empty());
  EXPECT_EQ(mirror.GetCount(), 0);
}

using TestMirrorFile = TSandbox;

// Content comes from a 200000-byte file on disk; the size is taken from the file, and a tail range
// and the whole body must both match what was written.
TEST_F(TestMirrorFile, ServesAFileReadPiecewise) {
  const std::string path = Path("mirror-file.bin");
  auto content = MakeContent(200000);
  // The temporary stream is flushed and closed at the end of this statement, before the mirror
  // opens the file.
  std::ofstream(path, std::ios::binary) << *content;
  TTestMirror mirror({.Path = "/f.bin", .FilePath = path});
  mirror.Start();
  EXPECT_EQ(mirror.ContentSize(), 200000);
  TCurlProbe curl;
  EXPECT_EQ(curl.Fetch(mirror.Url(), {.Range = "100000-199999"}).Body,
            Slice(*content, 100000, 199999));
  EXPECT_EQ(curl.Fetch(mirror.Url()).Body, *content);
  mirror.Stop();
}

// Start reports a missing file by throwing, so no test can go on against a mirror that has no
// content.
TEST_F(TestMirrorFile, RefusesToStartWithoutItsFile) {
  TTestMirror mirror({.FilePath = "/nonexistent/fetchwell/file"});
  EXPECT_THROW(mirror.Start(), std::runtime_error);
}

// ---- Faults ----------------------------------------------------------------------------------

TEST_F(TestMirror, FlipsOneByteOfResponsesThatOverlapChosenRanges) {
  // With 1000-byte blocks, block 1 covers 1000..1999; a reply is flipped at the first of its bytes
  // that falls inside that block.
  StartWith({.CorruptRanges = BlockRanges({1}, 1000)});  // bytes 1000..1999
  struct TCase {
    const char* Range;
    int64_t First, Last;
    int64_t Flipped;  // -1: sound
  };
  // "500-1499" enters the block at 1000, so the flip lands at body index 1000 - 500 = 500; "0-999"
  // and "2000-2999" only touch the block's edges and stay sound.
  const TCase cases[] = {
      {"0-999", 0, 999, -1},           {"1000-1999", 1000, 1999, 1000},
      {"1500-1999", 1500, 1999, 1500}, {"500-1499", 500, 1499, 1000},
      {"2000-2999", 2000, 2999, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Range);
    TCurlReply reply = Get(c.Range);
    EXPECT_EQ(reply.Code, CURLE_OK);  // only a digest can tell
    std::string expected = Slice(*content_, c.First, c.Last);
    // XOR with 0xFF inverts all eight bits, the change the mirror is expected to make.
    if (c.Flipped >= 0) expected[c.Flipped - c.First] ^= static_cast<char>(0xFF);
    EXPECT_EQ(reply.Body, expected);
  }
}

TEST_F(TestMirror, FlipsTheFirstByteOfEveryResponse) {
  StartWith({.CorruptEveryResponse = true});
  for (const char* range : {"0-99", "5000-5099"}) {
    TCurlReply reply = Get(range);
    ASSERT_EQ(reply.Body.size(), 100u);
    // stoll stops at the dash, so "5000-5099" yields 5000, the offset of the reply's first byte.
    int64_t first = std::stoll(range);
    EXPECT_EQ(reply.Body[0], static_cast<char>((*content_)[first] ^ 0xFF));
    EXPECT_EQ(reply.Body.substr(1), Slice(*content_, first + 1, first + 99));
  }
}

TEST_F(TestMirror, CutsResponsesShortAndCloses) {
  // Only the first 300 body bytes go out before the connection closes: bytes 1000..1299 of the
  // 2000 asked for.
  StartWith({.CutAfterBytes = 300});
  TCurlReply reply = Get("1000-2999");
  EXPECT_EQ(reply.Code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(reply.Body, Slice(*content_, 1000, 1299));
  EXPECT_EQ(Get("0-99").Code, CURLE_OK);     // shorter than the cut
  EXPECT_EQ(mirror_->ConnectionCount(), 2);  // the cut closed the first connection
}

TEST_F(TestMirror, AnswersErrorStatusesAndRedirects) {
  StartWith({.NotFound = true});
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Range = "0-9", .FailOnError = true}).Code,
            CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).Status, 404);

  // SetFaults replaces the whole set, so NotFound is cleared here; UpdateFaults below edits the
  // current set instead.
  mirror_->SetFaults({.RedirectTo = "http://127.0.0.1:1/elsewhere"});
  for (bool head : {false, true}) {
    // A ranged GET and a HEAD get the same redirect.
    TCurlReply reply = curl_.Fetch(mirror_->Url(), {.Range = head ? "" : "0-9", .Head = head});
    EXPECT_EQ(reply.Code, CURLE_OK);  // redirects are not followed
    EXPECT_EQ(reply.Status, 302);
    EXPECT_TRUE(HasHeader(reply.Headers, "Location: http://127.0.0.1:1/elsewhere"));
  }
}

TEST_F(TestMirror, IgnoresRangeWhenTold) {
  // IgnoreRange answers as if no Range had been sent: 200 and the whole buffer.
  StartWith({.IgnoreRange = true});
  TCurlReply reply = Get("100-199");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, *content_);
  EXPECT_EQ(reply.Headers.find("Content-Range"), std::string::npos);
}

TEST_F(TestMirror, AnswersRangeWithEmptyBody) {
  StartWith({.EmptyRangeBody = true});
  TCurlReply reply = Get("100-199");
  EXPECT_EQ(reply.Code, CURLE_OK);
  EXPECT_EQ(reply.Status, 206);
  EXPECT_EQ(reply.ContentLength, 0);
  EXPECT_TRUE(reply.Body.empty());
}

TEST_F(TestMirror, ReportsWrongContentLength) {
  // HEAD reports one byte fewer than the size, while a GET of 100 bytes announces 101, so curl
  // waits for a byte that never comes and reports a partial file.
  StartWith({.WrongContentLength = true});
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).ContentLength, kSize - 1);
  TCurlReply reply = Get("0-99");
  EXPECT_EQ(reply.Code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(reply.ContentLength, 101);
  EXPECT_EQ(reply.Body, Slice(*content_, 0, 99));
}

TEST_F(TestMirror, SendsMoreThanAskedWithA206) {
  // Fifty bytes past the asked end go out while Content-Range still names 100-199: the body is
  // 100..249, 150 bytes.
  StartWith({.ExtraBodyBytes = 50});
  TCurlReply reply = Get("100-199");
  EXPECT_EQ(reply.Code, CURLE_OK);
  EXPECT_TRUE(HasHeader(reply.Headers, "Content-Range: bytes 100-199/10000")) << reply.Headers;
  EXPECT_EQ(reply.ContentLength, 150);
  EXPECT_EQ(reply.Body, Slice(*content_, 100, 249));
  // Never past the content's end.
  EXPECT_EQ(Get("9990-9999").Body, Slice(*content_, 9990, 9999));
}

// While it refuses, the port stays the mirror's: nobody else can bind it and answer there.
bool PortCanBeBound(uint16_t port) {
  // A plain socket with no address-reuse option, so bind fails while the mirror still holds the
  // port even though it accepts nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(TestMirror, RefusesConnectionsEitherWay) {
  // CloseListener refuses at connect: nothing is accepted or counted, yet the port stays taken.
  StartWith({.Refuse = TRefuseMode::CloseListener});
  EXPECT_EQ(Get("0-9").Code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(mirror_->ConnectionCount(), 0);
  EXPECT_FALSE(PortCanBeBound(mirror_->Port()));

  // AcceptThenClose accepts and hangs up without reading, so a connection is counted but no
  // request; depending on timing curl sees no reply or a read error.
  mirror_->SetFaults({.Refuse = TRefuseMode::AcceptThenClose});
  CURLcode code = Get("0-9").Code;
  EXPECT_TRUE(code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR) << code;
  EXPECT_GE(mirror_->ConnectionCount(), 1);
  EXPECT_EQ(mirror_->RequestCount(), 0);

  mirror_->SetFaults({});  // the listener comes back on the same port
  EXPECT_EQ(Get("0-9").Body, Slice(*content_, 0, 9));
}

TEST_F(TestMirror, RefusalClosesAnOpenKeepAliveConnection) {
  StartWith();
  ASSERT_EQ(Get("0-9").Code, CURLE_OK);
  mirror_->SetFaults({.Refuse = TRefuseMode::CloseListener});
  EXPECT_EQ(Get("0-9").Code, CURLE_COULDNT_CONNECT);  // curl retried on a fresh connection
}

TEST_F(TestMirror, StallsUntilTheClientGivesUp) {
  // The request is read and counted, but no status line is sent; curl's 300 ms timeout ends the
  // wait.
  StartWith({.Stall = true});
  TCurlReply reply = Get("0-99", 300);
  EXPECT_EQ(reply.Code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(reply.Headers.empty());
  EXPECT_EQ(mirror_->GetCount(), 1);
  // The stalled thread notices the hang-up and ends.
  EXPECT_TRUE(WaitFor([&] { return mirror_->ActiveConnections() == 0; }));
}

TEST_F(TestMirror, StallsMidBodyAfterSomeBytes) {
  // 100 body bytes arrive and then silence, so the body is exactly bytes 0..99.
  StartWith({.StallAfterBytes = 100});
  TCurlReply reply = Get("0-999", 300);
  EXPECT_EQ(reply.Code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(reply.Body, Slice(*content_, 0, 99));
}

TEST_F(TestMirror, ClearingStallReleasesAStalledResponse) {
  StartWith({.Stall = true});
  // Get blocks until the stall ends, so it runs on another thread; GetCount reaching 1 shows the
  // request is parked before the fault is lifted.
  auto pending = std::async(std::launch::async, [&] { return Get("0-99"); });
  ASSERT_TRUE(WaitFor([&] { return mirror_->GetCount() == 1; }));
  // UpdateFaults edits the live set, and the parked response then goes on with all 100 bytes.
  mirror_->UpdateFaults([](TMirrorFaults& faults) { faults.Stall = false; });
  TCurlReply reply = pending.get();
  EXPECT_EQ(reply.Code, CURLE_OK);
  EXPECT_EQ(reply.Body, Slice(*content_, 0, 99));
}

TEST_F(TestMirror, DelaysHeaders) {
  // A 400 ms header delay outlasts a 100 ms timeout but not the default 10 s one.
  StartWith({.HeaderDelayMs = 400});
  EXPECT_EQ(Get("0-9", 100).Code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(Get("0-9").Code, CURLE_OK);
}

TEST_F(TestMirror, ThrottlesBodies) {
  StartWith({.ThrottleBytesPerSecond = 20000});
  auto begin = std::chrono::steady_clock::now();
  TCurlReply reply = Get("0-9999");
  EXPECT_EQ(reply.Body, *content_);
  // 10000 bytes at 20000 B/s cannot arrive in much less than half a second.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
}

TEST_F(TestMirror, TurnsBadOnlyAfterTheFirstGets) {
  // FailAfterGets holds back NotFound until two GETs have been served; the first HEAD passes, so
  // it is not counted among them, and after the third GET even a HEAD gets 404.
  StartWith({.NotFound = true, .FailAfterGets = 2});
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).Status, 200);  // passes the probe
  EXPECT_EQ(Get("0-9").Status, 206);
  EXPECT_EQ(Get("10-19").Status, 206);
  EXPECT_EQ(Get("20-29").Status, 404);
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).Status, 404);
}

TEST_F(TestMirror, RefusesOnlyAfterTheFirstGets) {
  StartWith({.Refuse = TRefuseMode::CloseListener, .FailAfterGets = 1});
  EXPECT_EQ(Get("0-9").Code, CURLE_OK);
  // WaitFor keeps fetching until one meets the closed listener, instead of expecting the very next
  // fetch to.
  EXPECT_TRUE(WaitFor([&] { return Get("0-9").Code == CURLE_COULDNT_CONNECT; }));
}

TEST_F(TestMirror, FaultsChangeWhileRunning) {
  StartWith();
  EXPECT_EQ(Get("0-99").Body, Slice(*content_, 0, 99));
  // A fault set swapped between requests takes effect on the next one without a reconnect.
  mirror_->SetFaults({.CorruptEveryResponse = true});
  EXPECT_NE(Get("0-99").Body, Slice(*content_, 0, 99));
  mirror_->UpdateFaults([](TMirrorFaults& faults) { faults.CorruptEveryResponse = false; });
  EXPECT_EQ(Get("0-99").Body, Slice(*content_, 0, 99));
  EXPECT_EQ(mirror_->ConnectionCount(), 1);  // the same keep-alive connection all along
}

// ---- The line and the mirror as a whole ------------------------------------------------------

std::string Flipped(std::string bytes, size_t from = 0) {
  // Inverts each byte from index from onward: Flipped(s, 500) leaves s[0..499] as it is.
  for (size_t i = from; i < bytes.size(); ++i)
    bytes[i] ^= static_cast<char>(0xFF);
  return bytes;
}

TEST(TestMirrorLine, SharesItsBandwidthAmongAllConnections) {
  using Clock = std::chrono::steady_clock;
  // One million bytes split in two halves, one per client, so the shared 1,000,000 B/s needs about
  // a second for both.
  const auto content = MakeContent(1'000'000);
  // Both requests wait at the gate (Stall) so that they start together.
  TTestMirror mirror(
      {.Content = content, .Faults = {.Stall = true, .SharedBytesPerSecond = 1'000'000}});
  mirror.Start();
  TCurlProbe curlA, curlB;
  // Each fetch records its own finish time on its thread, so both ends can be measured from the
  // release.
  auto fetch = [&mirror](TCurlProbe& curl, const char* range) {
    return std::async(std::launch::async, [&mirror, &curl, range] {
      TCurlReply reply = curl.Fetch(mirror.Url(), {.Range = range, .TimeoutMs = 60000});
      return std::make_pair(reply, Clock::now());
    });
  };
  auto a = fetch(curlA, "0-499999");
  auto b = fetch(curlB, "500000-999999");
  // Both GETs must be parked before the release, or one could start alone and finish at the full
  // rate.
  ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() == 2; }));
  const Clock::time_point released = Clock::now();
  mirror.UpdateFaults([](TMirrorFaults& faults) { faults.Stall = false; });
  auto [replyA, endA] = a.get();
  auto [replyB, endB] = b.get();
  EXPECT_EQ(replyA.Body, Slice(*content, 0, 499999));
  EXPECT_EQ(replyB.Body, Slice(*content, 500000, 999999));
  // Alone at the mirror's rate each half would take half a second; sharing it, neither ends
  // much before the whole megabyte's second.
  auto msSinceRelease = [&](Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - released).count();
  };
  // 800 ms leaves slack below the full second, yet lies well above the half second a half alone
  // would take.
  EXPECT_GE(msSinceRelease(std::min(endA, endB)), 800);
  EXPECT_LT(msSinceRelease(std::max(endA, endB)), 5000);  // only a gross error
}

TEST_F(TestMirror, DelaysEachNewConnectionOnce) {
  // The first fetch pays the 300 ms connect delay and the 200 ms header delay together, hence at
  // least 500 ms.
  StartWith({.HeaderDelayMs = 200, .ConnectDelayMs = 300});
  const auto begin = std::chrono::steady_clock::now();
  TCurlReply first = Get("0-9");
  EXPECT_EQ(first.Code, CURLE_OK);
  EXPECT_EQ(first.NewConnections, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);  // handshake and request add up

  // From now on a new connection waits a minute, while the open one answers at once.
  mirror_->UpdateFaults([](TMirrorFaults& faults) {
    faults.HeaderDelayMs = 0;
    faults.ConnectDelayMs = 60000;
  });
  // The reused connection skips the connect delay, so the minute-long setting only shows on a
  // second probe's fresh connection, which times out after 300 ms.
  TCurlReply reused = Get("10-19");
  EXPECT_EQ(reused.Code, CURLE_OK);
  EXPECT_EQ(reused.NewConnections, 0);
  TCurlProbe other;
  EXPECT_EQ(other.Fetch(mirror_->Url(), {.Range = "0-9", .TimeoutMs = 300}).Code,
            CURLE_OPERATION_TIMEDOUT);
}

TEST_F(TestMirror, FallsSilentOnceTheMirrorHasSentEnough) {
  // The limit counts body bytes over the mirror's whole run: 1000 go in the first reply and 500
  // more (5000..5499) in the second before it falls silent.
  StartWith({.StallAfterMirrorBytes = 1500});
  EXPECT_EQ(Get("0-999").Body, Slice(*content_, 0, 999));
  TCurlReply midway = Get("5000-5999", 300);
  EXPECT_EQ(midway.Code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(midway.Body, Slice(*content_, 5000, 5499));
  mirror_->ClearRecords();  // the mirror's total counts from Start all the same
  TCurlReply later = Get("0-99", 300);
  EXPECT_EQ(later.Code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(later.Status, 206);  // headers, then silence
  EXPECT_TRUE(later.Body.empty());
  // A HEAD carries no body, so it is still answered past the limit.
  EXPECT_EQ(curl_.Fetch(mirror_->Url(), {.Head = true}).Status, 200);
}

TEST(TestMirrorLine, ParallelConnectionsTogetherStopAtTheMirrorsLimit) {
  const auto content = MakeContent(4 * 1048576);
  // 300000 body bytes in total across both connections; each request asks to the end of the 4 MiB
  // buffer, far past the limit.
  TTestMirror mirror({.Content = content, .Faults = {.StallAfterMirrorBytes = 300000}});
  mirror.Start();
  TCurlProbe curlA, curlB;
  auto a =
      std::async(std::launch::async, [&] { return curlA.Fetch(mirror.Url(), {.Range = "0-"}); });
  auto b = std::async(std::launch::async,
                      [&] { return curlB.Fetch(mirror.Url(), {.Range = "2097152-"}); });
  // Waits until both requests are in and the shared budget is spent exactly.
  ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() == 2 && mirror.BodyBytesSent() == 300000; }));
  mirror.CutConnections();  // ends both silent transfers
  TCurlReply replyA = a.get();
  TCurlReply replyB = b.get();
  // Each body must be an unbroken prefix of its range, and the two lengths must add up to the
  // limit.
  EXPECT_EQ(replyA.Body, Slice(*content, 0, static_cast<int64_t>(replyA.Body.size()) - 1));
  EXPECT_EQ(replyB.Body,
            Slice(*content, 2097152, 2097152 + static_cast<int64_t>(replyB.Body.size()) - 1));
  EXPECT_EQ(replyA.Body.size() + replyB.Body.size(), 300000u);
  EXPECT_EQ(mirror.BodyBytesSent(), 300000);
}

TEST_F(TestMirror, CorruptsEveryByteOnceTheMirrorHasSentEnough) {
  // After 1500 body bytes every further byte is flipped: the first reply is sound, the second
  // flips from index 500 (1000 + 500 = 1500), and later replies flip entirely.
  StartWith({.CorruptAfterMirrorBytes = 1500});
  EXPECT_EQ(Get("0-999").Body, Slice(*content_, 0, 999));
  EXPECT_EQ(Get("5000-5999").Body, Flipped(Slice(*content_, 5000, 5999), 500));
  EXPECT_EQ(Get("0-99").Body, Flipped(Slice(*content_, 0, 99)));
  EXPECT_EQ(Get("").Body, Flipped(*content_));  // whatever the range
}

TEST_F(TestMirror, CutConnectionsBreaksTransfersButKeepsListening) {
  StartWith({.StallAfterBytes = 100});
  TCurlProbe idle;
  // A HEAD on a second probe leaves an idle keep-alive connection for the cut to hit.
  ASSERT_EQ(idle.Fetch(mirror_->Url(), {.Head = true}).NewConnections, 1);
  auto pending = std::async(std::launch::async, [&] { return Get("0-999", 60000); });
  // The transfer has sent its 100 bytes and stalled when the cut comes.
  ASSERT_TRUE(WaitFor([&] { return mirror_->BodyBytesSent() == 100; }));
  mirror_->CutConnections();
  // Ten seconds bounds the wait; without the cut the stalled fetch would run until its 60 s
  // timeout.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  TCurlReply reply = pending.get();
  EXPECT_EQ(reply.Code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(reply.Body, Slice(*content_, 0, 99));

  mirror_->SetFaults({});
  TCurlReply after = idle.Fetch(mirror_->Url(), {.Range = "0-9"});
  EXPECT_EQ(after.Body, Slice(*content_, 0, 9));
  EXPECT_EQ(after.NewConnections, 1);  // its idle keep-alive connection was cut too
}

// ---- Stopping --------------------------------------------------------------------------------

TEST_F(TestMirror, StopsPromptlyWithAStalledResponse) {
  StartWith({.Stall = true});
  // The 60 s timeout keeps the client waiting, so only Stop can end the stalled response within 5
  // s.
  auto pending = std::async(std::launch::async, [&] { return Get("0-99", 60000); });
  ASSERT_TRUE(WaitFor([&] { return mirror_->GetCount() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { mirror_->Stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_NE(pending.get().Code, CURLE_OK);
}

TEST(TestMirrorStop, StopsWhileAClientStopsReading) {
  // 32 MiB is far more than the socket buffers hold, so the sending side blocks while the raw
  // client reads nothing.
  TTestMirror mirror({.Content = MakeContent(32 * 1048576)});
  mirror.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(mirror.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A bare request on a raw socket that is never read from afterwards.
  const std::string request = "GET /ef/x.exe HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The server fills the socket buffers and blocks in send().
  ASSERT_TRUE(WaitFor([&] { return mirror.BodyBytesSent() > 0; }));
  auto stopped = std::async(std::launch::async, [&] { mirror.Stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  ::close(fd);
}

TEST(TestMirrorStop, WaitsInTheListenQueueBeyondTheConnectionCap) {
  // A cap of one connection with Stall set, so the first client holds the only slot.
  TTestMirror mirror({.Content = MakeContent(100), .MaxConnections = 1, .Faults = {.Stall = true}});
  mirror.Start();
  auto first = std::make_unique<TCurlProbe>();
  TCurlProbe second;
  auto a = std::async(std::launch::async, [&] { return first->Fetch(mirror.Url()); });
  ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() == 1; }));
  auto b = std::async(std::launch::async, [&] { return second.Fetch(mirror.Url()); });
  // The second client connects into the listen queue but is not accepted: after 300 ms it is still
  // waiting, and only one connection has been counted.
  EXPECT_EQ(b.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(mirror.ConnectionCount(), 1);
  mirror.SetFaults({});
  EXPECT_EQ(a.get().Code, CURLE_OK);
  first.reset();  // an idle keep-alive connection holds its place until the client leaves
  EXPECT_EQ(b.get().Code, CURLE_OK);
  EXPECT_EQ(mirror.ConnectionCount(), 2);
}

// ---- Recorder --------------------------------------------------------------------------------

TEST(TestMirrorRecorder, AnswersAnyPathAndRecordsIt) {
  // Recorder mode answers every target with 200 and the body "OK", and records the request head.
  TTestMirror recorder({.Recorder = true});
  recorder.Start();
  TCurlProbe curl;
  const std::string target = "/downloader.php?name=ef&start=2024&speed=10";
  TCurlReply reply = curl.Fetch(recorder.Url(target));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "OK");
  ASSERT_EQ(recorder.Requests().size(), 1u);
  EXPECT_EQ(recorder.Requests()[0].Target, target);
  // The Host header carries the loopback address and the mirror's port.
  EXPECT_EQ(recorder.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(recorder.Port()));
}

TEST(TestMirrorRecorder, StallsLikeAnEndpointThatNeverAnswers) {
  // Stall applies to the recorder too: the request is recorded but never answered.
  TTestMirror recorder({.Recorder = true, .Faults = {.Stall = true}});
  recorder.Start();
  TCurlProbe curl;
  EXPECT_EQ(curl.Fetch(recorder.Url("/downloader.php"), {.TimeoutMs = 300}).Code,
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(recorder.RequestCount(), 1);
}

}  // namespace
}  // namespace fetchwell::test
