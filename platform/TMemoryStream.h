// A growable in-memory byte stream with a position, the buffer of one block in a slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace fetchwell {

// The buffer is page-aligned, so a block's bytes can go to a file with O_DIRECT as they are.
class TMemoryStream {
 public:
  static constexpr std::align_val_t kAlignment{4096};

  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream& other) { *this = other; }
  TMemoryStream& operator=(const TMemoryStream& other) {
    if (this == &other) return *this;
    TBuffer bytes = Allocate(other.used_);
    if (other.used_ > 0) std::memcpy(bytes.get(), other.bytes_.get(), Length(other.used_));
    bytes_ = std::move(bytes);
    capacity_ = other.used_;
    used_ = other.used_;
    size_ = other.size_;
    position_ = other.position_;
    return *this;
  }
  TMemoryStream(TMemoryStream&& other) noexcept { *this = std::move(other); }
  TMemoryStream& operator=(TMemoryStream&& other) noexcept {
    if (this == &other) return *this;
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    size_ = std::exchange(other.size_, 0);
    position_ = std::exchange(other.position_, 0);
    return *this;
  }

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
    bytes_.reset();
    capacity_ = 0;
    used_ = 0;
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
    std::memcpy(bytes_.get() + position_, data, static_cast<size_t>(count));
    position_ = end;
  }

  // Reads up to count bytes from the position; returns how many were read.
  int64_t Read(void* data, int64_t count) {
    const int64_t available = size_ - position_;
    const int64_t n = count < available ? count : available;
    if (n <= 0) return 0;
    std::memcpy(data, bytes_.get() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }

  const uint8_t* Data() const { return bytes_.get(); }
  uint8_t* Data() { return bytes_.get(); }
  int64_t Capacity() const { return capacity_; }
  void Reserve(int64_t capacity) {
    if (capacity > capacity_) Reallocate(capacity);
  }

 private:
  struct TAlignedDelete {
    void operator()(uint8_t* bytes) const { ::operator delete[](bytes, kAlignment); }
  };
  using TBuffer = std::unique_ptr<uint8_t[], TAlignedDelete>;

  static size_t Length(int64_t count) { return static_cast<size_t>(count); }
  static TBuffer Allocate(int64_t capacity) {
    if (capacity <= 0) return TBuffer();
    return TBuffer(static_cast<uint8_t*>(::operator new[](Length(capacity), kAlignment)));
  }

  // Moves the used bytes into a buffer of exactly capacity bytes.
  void Reallocate(int64_t capacity) {
    TBuffer bytes = Allocate(capacity);
    if (used_ > 0) std::memcpy(bytes.get(), bytes_.get(), Length(used_));
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  // Makes the first `size` bytes of the buffer usable, zero-filling only those never used.
  // Growth at least doubles, so a stream written in small pieces is not copied per piece.
  void Cover(int64_t size) {
    if (size <= used_) return;
    if (size > capacity_) Reallocate(std::max(size, 2 * used_));
    std::memset(bytes_.get() + used_, 0, Length(size - used_));
    used_ = size;
  }

  TBuffer bytes_;
  int64_t capacity_ = 0;
  // Every byte the stream has ever used; the stream's content is the first size_ of them.
  int64_t used_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace fetchwell
