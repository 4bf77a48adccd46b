// The fault knobs of a test mirror. A plain value: tests fill one in, hand it to the mirror
// before or while it runs, and every request from then on sees the new knobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fetchwell::test {

// Inclusive byte range of the served content, as in an HTTP Range header.
struct TByteRange {
  int64_t First = 0;
  int64_t Last = 0;
};

// How a mirror turns connections away.
enum class TRefuseMode {
  None,
  // The listening socket is closed: connecting fails at once (curl 7). Open keep-alive
  // connections are closed at their next request.
  CloseListener,
  // Connections are accepted and closed at once, before any request is read.
  AcceptThenClose,
};

struct TMirrorFaults {
  // Flip (XOR 0xFF) one byte of every response whose body overlaps one of these content
  // ranges: the first byte of the overlap. A block's range makes every request of it bad.
  std::vector<TByteRange> CorruptRanges{};
  // Flip the first body byte of every GET response.
  bool CorruptEveryResponse = false;
  // Send only this many body bytes of each GET response (headers announce all), then close.
  int64_t CutAfterBytes = -1;
  // Read the request, then send nothing until the mirror stops, the client hangs up or the
  // knob is cleared (the response then goes out as normal).
  bool Stall = false;
  // Send this many body bytes of each GET response, then fall silent as with Stall.
  int64_t StallAfterBytes = -1;
  TRefuseMode Refuse = TRefuseMode::None;
  // Answer every request with 404 Not Found.
  bool NotFound = false;
  // When not empty, answer every request with 302 Found and this Location.
  std::string RedirectTo{};
  // Answer a ranged GET with 200 and the whole content, streamed.
  bool IgnoreRange = false;
  // Answer a ranged GET with 206, its Content-Range and an empty body (Content-Length: 0).
  bool EmptyRangeBody = false;
  // HEAD reports one byte less than the content has; GET announces one byte more than it
  // sends and then closes the connection.
  bool WrongContentLength = false;
  // Answer a ranged GET with 206 and the asked Content-Range, but announce and send this many
  // bytes more: the content that follows the range (up to the content's end).
  int64_t ExtraBodyBytes = 0;
  // Send bodies at about this many bytes per second; 0 for full speed.
  int64_t ThrottleBytesPerSecond = 0;
  // Add header lines of filler to every file response (HEAD and GET), about this many bytes
  // in all, in lines of at most 1 KiB.
  int64_t ExtraHeaderBytes = 0;
  // Wait this long before the response headers.
  int HeaderDelayMs = 0;
  // The faults above start only after this many GET requests were answered, so a mirror can
  // pass the probe and serve well at first. 0: at once. HEAD requests before then are sound.
  int64_t FailAfterGets = 0;

  // The knobs below hold from the first request on, whatever FailAfterGets says: they describe
  // the mirror's line, or count the mirror's bytes themselves.
  // The mirror's bandwidth, shared by all its connections: every GET body together leaves at
  // about this many bytes per second, in chunks of at most 16 KiB or 1/100 s, so two busy
  // connections get about half each. Applies on top of ThrottleBytesPerSecond. 0: unlimited.
  int64_t SharedBytesPerSecond = 0;
  // Wait this long on every new connection before its first request is answered, as a TCP
  // handshake's round trip would; HeaderDelayMs still delays every response on top.
  int ConnectDelayMs = 0;
  // Once the mirror as a whole has sent this many body bytes since Start, every GET body falls
  // silent at that point, as with StallAfterBytes: a response under way stops there, later
  // ones right after their headers. -1: never.
  int64_t StallAfterMirrorBytes = -1;
  // Once the mirror as a whole has sent this many body bytes since Start, every body byte sent
  // from then on is flipped (XOR 0xFF), whichever ranges are asked. -1: never.
  int64_t CorruptAfterMirrorBytes = -1;
};

// The content ranges of the given 0-based blocks of `blockSize` bytes, for CorruptRanges.
inline std::vector<TByteRange> BlockRanges(const std::vector<int64_t>& blocks, int64_t blockSize) {
  std::vector<TByteRange> ranges;
  for (int64_t block : blocks)
    ranges.push_back({block * blockSize, (block + 1) * blockSize - 1});
  return ranges;
}

}  // namespace fetchwell::test
