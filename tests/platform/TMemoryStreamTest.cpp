// The slot buffer: size and position semantics, and a buffer reused from block to block
// without being moved or filled again.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "platform/TMemoryStream.h"

namespace fetchwell::test {
namespace {

std::vector<uint8_t> Pattern(size_t length, uint8_t first) {
  std::vector<uint8_t> bytes(length);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::string Content(TMemoryStream& stream) {
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  EXPECT_EQ(stream.Read(bytes.data(), stream.Size() + 10), stream.Size());
  return bytes;
}

TEST(MemoryStreamTest, BytesNeverUsedReadAsZero) {
  TMemoryStream stream;
  stream.SetSize(8);
  EXPECT_EQ(Content(stream), std::string(8, '\0'));
  stream.SetPosition(12);  // a write past the end leaves a gap of never-used bytes
  stream.Write("x", 1);
  EXPECT_EQ(stream.Size(), 13);
  EXPECT_EQ(Content(stream), std::string(12, '\0') + "x");
}

// A shrunk stream keeps its buffer, but reads, writes and sizes follow the stream's size,
// never the larger buffer behind it.
TEST(MemoryStreamTest, SizeNotTheKeptBufferBoundsReadsAndWrites) {
  TMemoryStream stream;
  const std::vector<uint8_t> block = Pattern(1000, 1);
  stream.Write(block.data(), 1000);
  stream.SetSize(10);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 10) << "the position follows a shrinking size";

  stream.SetPosition(0);
  uint8_t read[100] = {};
  EXPECT_EQ(stream.Read(read, 100), 10);
  EXPECT_EQ(stream.Read(read, 100), 0);

  stream.Write("abcde", 5);
  EXPECT_EQ(stream.Size(), 15);
  EXPECT_EQ(Content(stream).substr(10), "abcde");
}

// The slot's cycle: sized for a block, filled, emptied on release, sized for the next block.
// The buffer stays where it is and what the last block left is not written over again; the
// response overwrites it.
TEST(MemoryStreamTest, ABufferReusedForTheNextBlockIsNeitherMovedNorFilled) {
  TMemoryStream stream;
  stream.Reserve(1000);
  stream.SetSize(999);
  const uint8_t* buffer = stream.Data();
  const std::vector<uint8_t> first = Pattern(1000, 7);
  stream.SetPosition(0);
  stream.Write(first.data(), 1000);
  ASSERT_EQ(stream.Data(), buffer) << "room for the whole block was reserved";

  stream.SetSize(0);
  stream.SetSize(999);
  EXPECT_EQ(stream.Data(), buffer);
  EXPECT_EQ(stream.Capacity(), 1000);
  EXPECT_EQ(std::vector<uint8_t>(stream.Data(), stream.Data() + 999),
            std::vector<uint8_t>(first.begin(), first.begin() + 999));

  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Capacity(), 0) << "Clear gives the memory back";
}

// The buffer goes to the file with O_DIRECT, which takes only page-aligned memory, however
// the buffer came to be; a copy keeps the content.
TEST(MemoryStreamTest, TheBufferIsPageAlignedAfterEveryWayOfGrowing) {
  TMemoryStream stream;
  const auto aligned = [&stream] { return reinterpret_cast<uintptr_t>(stream.Data()) % 4096; };
  stream.Reserve(10);
  EXPECT_EQ(aligned(), 0u) << "reserved";
  stream.SetSize(5000);
  EXPECT_EQ(aligned(), 0u) << "sized";
  const std::vector<uint8_t> block = Pattern(70000, 3);
  stream.SetPosition(stream.Size());
  for (const uint8_t byte : block)
    stream.Write(&byte, 1);
  EXPECT_EQ(aligned(), 0u) << "written byte by byte";
  const TMemoryStream copy = stream;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.Data()) % 4096, 0u) << "copied";
  EXPECT_EQ(std::vector<uint8_t>(copy.Data() + 5000, copy.Data() + copy.Size()), block);
}

}  // namespace
}  // namespace fetchwell::test
