// A growable in-memory byte stream with a position, the buffer of one block in a slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fetchwell {

class TMemoryStream {
 public:
  int64_t Size() const { return size_; }
  int64_t Position() const { return position_; }
  void SetPosition(int64_t position) { position_ = position; }

  // Shrinking keeps the buffer for the next block. Growing exposes the bytes the buffer held
  // there before; only bytes never used are zero-filled. So a slot sized for each new block
  // costs nothing per block, where zero-filling would write a whole block that the response
  // overwrites anyway.
  void SetSize(int64_t size) {
    Cover(size);
    size_ = size;
    if (position_ > size) position_ = size;
  }

  // Size 0 and the memory given back.
  void Clear() {
    std::vector<uint8_t>().swap(bytes_);
    size_ = 0;
    position_ = 0;
  }

  // Writes at the position, growing the stream as needed, and moves the position past it.
  void Write(const void* data, int64_t count) {
    if (count <= 0) return;
    const int64_t end = position_ + count;
    if (end > size_) {
      Cover(end);
      size_ = end;
    }
    std::memcpy(bytes_.data() + position_, data, static_cast<size_t>(count));
    position_ = end;
  }

  // Reads up to count bytes from the position; returns how many were read.
  int64_t Read(void* data, int64_t count) {
    const int64_t available = size_ - position_;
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
  // Makes the first `size` bytes of the buffer usable, zero-filling only those never used.
  void Cover(int64_t size) {
    if (size > static_cast<int64_t>(bytes_.size())) bytes_.resize(static_cast<size_t>(size));
  }

  // Every byte the stream has ever used; the stream's content is the first size_ of them.
  std::vector<uint8_t> bytes_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace fetchwell
