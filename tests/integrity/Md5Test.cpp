/*
 * Checks the MD5 routines against known digests, feeding each message whole and in pieces of
 * several sizes, so bytes buffered across calls must give the same digest as one call. Further
 * tests pin down the edges of the start/update/finish sequence: zero-length updates change
 * nothing, DigestStart resets whatever the context held, DigestFinish leaves every byte of the
 * context zero, and the hex output is lower case (DigestHex) or upper case (DigestHexUpper). HexOf
 * runs that sequence for most tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "integrity/md5.h"

namespace fetchwell {
namespace {

// Feeds the message in pieces of at most pieceSize bytes (0: all in one call).
std::string HexOf(const std::string& message, size_t pieceSize = 0) {
  // DigestStart must come before any update and DigestFinish after the last. A step of 0 would
  // never advance the loop, so pieceSize 0 becomes the whole length. Example: 10 bytes in pieces
  // of 3 give calls of 3, 3, 3 and 1 bytes at offsets 0, 3, 6 and 9. An empty message makes no
  // update call at all, which is how the "" case is hashed.
  TDigestContext context;
  DigestStart(context);
  const size_t step = pieceSize == 0 ? message.size() : pieceSize;
  for (size_t at = 0; at < message.size(); at += step) {
    const size_t piece = std::min(step, message.size() - at);
    DigestUpdate(context, message.data() + at, static_cast<uint32_t>(piece));
  }
  TDigest digest;
  DigestFinish(context, digest);
  return DigestHex(digest);
}

// Reads every byte of the object, padding included, so the check passes only if DigestFinish
// clears the whole context.
bool AllZero(const TDigestContext& context) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

struct KnownDigest {
  std::string message;
  const char* hex;
};

// RFC 1321, appendix A.5.
const std::vector<KnownDigest> kRfcSuite = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Lengths around the padding boundary: 55 bytes take 1 padding byte, 56 a whole extra block.
const std::vector<KnownDigest> kPaddingEdges = {
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

// Pieces of 1 and 3 leave a partial block buffered after almost every call; 64 matches the block
// size. 1024 and 0 both exceed the longest message here (80 bytes), so each hashes it in one call.
TEST(Md5, RfcSuiteInEverySplit) {
  for (const auto& known : kRfcSuite) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{64}, size_t{1024}}) {
      EXPECT_EQ(HexOf(known.message, piece), known.hex)
          << "message \"" << known.message << "\" in pieces of " << piece;
    }
  }
}

// Pieces of 7 and 63 end off the 64-byte boundaries. For the 1,000,000-byte message, pieces of 1
// mean a million update calls.
TEST(Md5, PaddingEdgeLengthsInEverySplit) {
  for (const auto& known : kPaddingEdges) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{1024}}) {
      EXPECT_EQ(HexOf(known.message, piece), known.hex)
          << known.message.size() << " bytes in pieces of " << piece;
    }
  }
}

// 3 MiB + 517 is 5 bytes past a whole block, so a short tail is always buffered at the end. Pieces
// of 1000 and 65537 cut through blocks, while 1024 does not. The fill pattern varies from block to
// block, so a block hashed twice or skipped changes the result. The digest is compared only
// against the one-call digest, not against a known value.
TEST(Md5, LongMessageIsSplitInvariant) {
  std::string message(3 * 1024 * 1024 + 517, '\0');
  for (size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<char>(i * 131 + (i >> 11));
  const std::string whole = HexOf(message);
  EXPECT_EQ(HexOf(message, 1024), whole);
  EXPECT_EQ(HexOf(message, 1000), whole);
  EXPECT_EQ(HexOf(message, 65537), whole);
}

// A null pointer is accepted when the length is 0, and a non-null buffer with length 0 must
// contribute no bytes. The result must equal the digest of the 10 bytes fed in one piece.
TEST(Md5, ZeroLengthUpdatesChangeNothing) {
  TDigestContext context;
  DigestStart(context);
  DigestUpdate(context, nullptr, 0);
  DigestUpdate(context, "0123", 4);
  DigestUpdate(context, "ignored", 0);
  DigestUpdate(context, "456789", 6);
  DigestUpdate(context, nullptr, 0);
  TDigest digest;
  DigestFinish(context, digest);
  EXPECT_EQ(DigestHex(digest), HexOf("0123456789"));
}

// Filling the context with 0xAB stands in for uninitialised memory. The first pass starts over
// that garbage and hashes ""; the second starts over the context the first finish left and hashes
// "abc".
TEST(Md5, StartGivesAFreshDigestWhateverTheContextHeld) {
  TDigestContext context;
  std::memset(&context, 0xAB, sizeof context);
  TDigest digest;
  for (const KnownDigest& known : {kRfcSuite[0], kRfcSuite[2]}) {
    DigestStart(context);  // over garbage first, then over a finished context
    DigestUpdate(context, known.message.data(), static_cast<uint32_t>(known.message.size()));
    DigestFinish(context, digest);
    EXPECT_EQ(DigestHex(digest), known.hex) << '"' << known.message << '"';
  }
}

// Lengths 0, 5, exactly one 64-byte block, and one block plus a 36-byte buffered tail.
TEST(Md5, ContextIsAllZeroAfterFinish) {
  for (const size_t length : {size_t{0}, size_t{5}, size_t{64}, size_t{100}}) {
    TDigestContext context;
    DigestStart(context);
    const std::string message(length, 'x');
    DigestUpdate(context, message.data(), static_cast<uint32_t>(length));
    TDigest digest;
    DigestFinish(context, digest);
    EXPECT_TRUE(AllZero(context)) << length << " bytes";
  }
}

// Each byte is i*17+10 truncated to 8 bits, so byte 0 is 0x0A ("0a") and byte 15 is 265 mod 256 =
// 9 ("09"). The digit order thus shows both byte order and case. All-0xFF bytes must each give
// exactly "ff".
TEST(Md5, HexIsThirtyTwoLowerCaseDigits) {
  TDigest digest;
  for (size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<uint8_t>(i * 17 + 0x0A);
  EXPECT_EQ(DigestHex(digest), "0a1b2c3d4e5f708192a3b4c5d6e7f809");
  digest.fill(0xFF);
  EXPECT_EQ(DigestHex(digest), std::string(32, 'f'));
}

// DigestHexUpper hashes a whole buffer in one call. A null pointer with length 0 must give the
// empty-message digest, the same value as the first RFC entry, in upper case.
TEST(Md5, UpperHexOfWholeBuffer) {
  EXPECT_EQ(DigestHexUpper("abc", 3), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(DigestHexUpper(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
}  // namespace fetchwell
