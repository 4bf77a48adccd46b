// MD5 message digests (RFC 1321) with an incremental interface.
//
// Self-contained and allocation-free: the caller owns the context, normally on its stack.
// The block check digests every downloaded block with it, so the transform bounds the speed
// of the whole download; it is fully unrolled with compile-time constants and reads each
// 64-byte block's words once, straight from the caller's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fetchwell {

struct TDigestContext {
  uint32_t State[4];     // chaining variables A, B, C, D
  uint32_t BitCount[2];  // message bits fed so far, low word first (wraps modulo 2^64)
  uint8_t Buffer[64];    // input that has not yet filled a whole 64-byte block
};

using TDigest = std::array<uint8_t, 16>;

namespace md5_detail {

inline constexpr uint8_t Padding[64] = {0x80};
inline constexpr char HexDigits[] = "0123456789abcdef";

inline uint32_t LoadLittleEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLittleEndian(uint32_t value, uint8_t* p) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline constexpr uint32_t RotateLeft(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

// The four round steps. F and G are written in forms that need one operation fewer than
// the textbook ones; G splits its OR into two additions (the halves never share a bit), so
// the part that does not depend on b can start before b is ready.
#define FW_MD5_F(a, b, c, d, x, s, k)           \
  a += ((((c) ^ (d)) & (b)) ^ (d)) + (x) + (k); \
  a = RotateLeft(a, s) + (b)
#define FW_MD5_G(a, b, c, d, x, s, k) \
  a += (~(d) & (c)) + (x) + (k);      \
  a += ((d) & (b));                   \
  a = RotateLeft(a, s) + (b)
#define FW_MD5_H(a, b, c, d, x, s, k) \
  a += ((b) ^ (c) ^ (d)) + (x) + (k); \
  a = RotateLeft(a, s) + (b)
#define FW_MD5_I(a, b, c, d, x, s, k)    \
  a += ((c) ^ ((b) | ~(d))) + (x) + (k); \
  a = RotateLeft(a, s) + (b)

inline void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = LoadLittleEndian(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  FW_MD5_F(a, b, c, d, x[0], 7, 0xd76aa478u);
  FW_MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756u);
  FW_MD5_F(c, d, a, b, x[2], 17, 0x242070dbu);
  FW_MD5_F(b, c, d, a, x[3], 22, 0xc1bdceeeu);
  FW_MD5_F(a, b, c, d, x[4], 7, 0xf57c0fafu);
  FW_MD5_F(d, a, b, c, x[5], 12, 0x4787c62au);
  FW_MD5_F(c, d, a, b, x[6], 17, 0xa8304613u);
  FW_MD5_F(b, c, d, a, x[7], 22, 0xfd469501u);
  FW_MD5_F(a, b, c, d, x[8], 7, 0x698098d8u);
  FW_MD5_F(d, a, b, c, x[9], 12, 0x8b44f7afu);
  FW_MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1u);
  FW_MD5_F(b, c, d, a, x[11], 22, 0x895cd7beu);
  FW_MD5_F(a, b, c, d, x[12], 7, 0x6b901122u);
  FW_MD5_F(d, a, b, c, x[13], 12, 0xfd987193u);
  FW_MD5_F(c, d, a, b, x[14], 17, 0xa679438eu);
  FW_MD5_F(b, c, d, a, x[15], 22, 0x49b40821u);

  FW_MD5_G(a, b, c, d, x[1], 5, 0xf61e2562u);
  FW_MD5_G(d, a, b, c, x[6], 9, 0xc040b340u);
  FW_MD5_G(c, d, a, b, x[11], 14, 0x265e5a51u);
  FW_MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aau);
  FW_MD5_G(a, b, c, d, x[5], 5, 0xd62f105du);
  FW_MD5_G(d, a, b, c, x[10], 9, 0x02441453u);
  FW_MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681u);
  FW_MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
  FW_MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6u);
  FW_MD5_G(d, a, b, c, x[14], 9, 0xc33707d6u);
  FW_MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87u);
  FW_MD5_G(b, c, d, a, x[8], 20, 0x455a14edu);
  FW_MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905u);
  FW_MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8u);
  FW_MD5_G(c, d, a, b, x[7], 14, 0x676f02d9u);
  FW_MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8au);

  FW_MD5_H(a, b, c, d, x[5], 4, 0xfffa3942u);
  FW_MD5_H(d, a, b, c, x[8], 11, 0x8771f681u);
  FW_MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122u);
  FW_MD5_H(b, c, d, a, x[14], 23, 0xfde5380cu);
  FW_MD5_H(a, b, c, d, x[1], 4, 0xa4beea44u);
  FW_MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9u);
  FW_MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60u);
  FW_MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70u);
  FW_MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6u);
  FW_MD5_H(d, a, b, c, x[0], 11, 0xeaa127fau);
  FW_MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085u);
  FW_MD5_H(b, c, d, a, x[6], 23, 0x04881d05u);
  FW_MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039u);
  FW_MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5u);
  FW_MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8u);
  FW_MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665u);

  FW_MD5_I(a, b, c, d, x[0], 6, 0xf4292244u);
  FW_MD5_I(d, a, b, c, x[7], 10, 0x432aff97u);
  FW_MD5_I(c, d, a, b, x[14], 15, 0xab9423a7u);
  FW_MD5_I(b, c, d, a, x[5], 21, 0xfc93a039u);
  FW_MD5_I(a, b, c, d, x[12], 6, 0x655b59c3u);
  FW_MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92u);
  FW_MD5_I(c, d, a, b, x[10], 15, 0xffeff47du);
  FW_MD5_I(b, c, d, a, x[1], 21, 0x85845dd1u);
  FW_MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4fu);
  FW_MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
  FW_MD5_I(c, d, a, b, x[6], 15, 0xa3014314u);
  FW_MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1u);
  FW_MD5_I(a, b, c, d, x[4], 6, 0xf7537e82u);
  FW_MD5_I(d, a, b, c, x[11], 10, 0xbd3af235u);
  FW_MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
  FW_MD5_I(b, c, d, a, x[9], 21, 0xeb86d391u);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef FW_MD5_F
#undef FW_MD5_G
#undef FW_MD5_H
#undef FW_MD5_I

// memcpy with a null pointer is undefined even for zero bytes, and a zero-length update may
// well come with one.
inline void CopyBytes(void* to, const void* from, size_t count) {
  if (count > 0) std::memcpy(to, from, count);
}

}  // namespace md5_detail

inline void DigestStart(TDigestContext& context) {
  context.State[0] = 0x67452301u;
  context.State[1] = 0xefcdab89u;
  context.State[2] = 0x98badcfeu;
  context.State[3] = 0x10325476u;
  context.BitCount[0] = 0;
  context.BitCount[1] = 0;
  std::memset(context.Buffer, 0, sizeof context.Buffer);
}

inline void DigestUpdate(TDigestContext& context, const void* input, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(input);
  const uint32_t index = (context.BitCount[0] >> 3) & 63;
  const uint32_t bits = length << 3;
  context.BitCount[0] += bits;
  if (context.BitCount[0] < bits) ++context.BitCount[1];
  context.BitCount[1] += length >> 29;

  const uint32_t partLength = 64 - index;
  uint32_t i = 0;
  if (length >= partLength) {
    md5_detail::CopyBytes(context.Buffer + index, bytes, partLength);
    md5_detail::Transform(context.State, context.Buffer);
    // Whole blocks are digested where they lie; only the head and tail pass through Buffer.
    for (i = partLength; i + 63 < length; i += 64)
      md5_detail::Transform(context.State, bytes + i);
    md5_detail::CopyBytes(context.Buffer, bytes + i, length - i);
  } else {
    md5_detail::CopyBytes(context.Buffer + index, bytes, length);
  }
}

inline void DigestFinish(TDigestContext& context, TDigest& digest) {
  uint8_t countBytes[8];
  md5_detail::StoreLittleEndian(context.BitCount[0], countBytes);
  md5_detail::StoreLittleEndian(context.BitCount[1], countBytes + 4);

  const uint32_t index = (context.BitCount[0] >> 3) & 63;
  const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  DigestUpdate(context, md5_detail::Padding, padLength);
  DigestUpdate(context, countBytes, 8);

  for (int i = 0; i < 4; ++i)
    md5_detail::StoreLittleEndian(context.State[i], &digest[4 * i]);
  // A finished context must be started again before reuse; leave nothing of the message.
  std::memset(&context, 0, sizeof context);
}

// Lower-case hexadecimal text of a finished digest, always 32 characters.
inline std::string DigestHex(const TDigest& digest) {
  std::string text;
  text.reserve(32);
  for (const uint8_t byte : digest) {
    text += md5_detail::HexDigits[byte >> 4];
    text += md5_detail::HexDigits[byte & 15];
  }
  return text;
}

// Upper-case hexadecimal text of a finished digest: the form of the digest table.
inline std::string DigestHexUpper(const TDigest& digest) {
  std::string text = DigestHex(digest);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Upper-case hexadecimal MD5 of a whole buffer of any size.
inline std::string DigestHexUpper(const void* data, size_t length) {
  TDigestContext context;
  DigestStart(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  constexpr size_t kMaxPiece = size_t{1} << 30;  // DigestUpdate takes 32-bit lengths
  do {
    const size_t piece = length < kMaxPiece ? length : kMaxPiece;
    DigestUpdate(context, bytes, static_cast<uint32_t>(piece));
    bytes += piece;
    length -= piece;
  } while (length > 0);
  TDigest digest;
  DigestFinish(context, digest);
  return DigestHexUpper(digest);
}

}  // namespace fetchwell
