// A growable in-memory byte stream with a position, the buffer of one block in a slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fetchwell {

class TMemoryStream {
 public:
  int64_t Size() const { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() const { return position_; }
  void SetPosition(int64_t position) { position_ = position; }

  // Growing fills with zero bytes; shrinking keeps the capacity for the next block.
  void SetSize(int64_t size) {
    bytes_.resize(static_cast<size_t>(size));
    if (position_ > size) position_ = size;
  }

  // Size 0 and the memory given back.
  void Clear() {
    std::vector<uint8_t>().swap(bytes_);
    position_ = 0;
  }

  // Writes at the position, growing the stream as needed, and moves the position past it.
  void Write(const void* data, int64_t count) {
    if (count <= 0) return;
    const int64_t end = position_ + count;
    if (end > Size()) bytes_.resize(static_cast<size_t>(end));
    std::memcpy(bytes_.data() + position_, data, static_cast<size_t>(count));
    position_ = end;
  }

  // Reads up to count bytes from the position; returns how many were read.
  int64_t Read(void* data, int64_t count) {
    const int64_t available = Size() - position_;
    const int64_t n = count < available ? count : available;
    if (n <= 0) return 0;
    std::memcpy(data, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }

  const uint8_t* Data() const { return bytes_.data(); }
  uint8_t* Data() { return bytes_.data(); }
  int64_t Capacity() const { return static_cast<int64_t>(bytes_.capacity()); }
  void Reserve(int64_t capacity) { bytes_.reserve(static_cast<size_t>(capacity)); }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

}  // namespace fetchwell
