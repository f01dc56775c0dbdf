#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/buf/buffer.h"
#include "common/common.h"
#include "common/io/io.h"

namespace korrin::common::buf {

// An ordered list of buffers. The list owns its entries: dropping or clearing
// it releases them, moving it hands them over. Entries may be null (absent);
// every operation below takes an absent entry for an empty one. Removing the
// first entry is O(1), so draining a list from the front stays linear.
class MultiBuffer {
 public:
  using iterator = std::vector<BufferPtr>::iterator;
  using const_iterator = std::vector<BufferPtr>::const_iterator;

  MultiBuffer() = default;
  explicit MultiBuffer(BufferPtr b) { v_.push_back(std::move(b)); }
  MultiBuffer(MultiBuffer&& o) noexcept : v_(std::move(o.v_)), head_(o.head_) {
    o.v_.clear();
    o.head_ = 0;
  }
  MultiBuffer& operator=(MultiBuffer&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      head_ = o.head_;
      o.v_.clear();
      o.head_ = 0;
    }
    return *this;
  }

  std::size_t size() const { return v_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return v_.capacity() - head_; }
  BufferPtr& operator[](std::size_t i) { return v_[head_ + i]; }
  const BufferPtr& operator[](std::size_t i) const { return v_[head_ + i]; }
  BufferPtr& front() { return v_[head_]; }
  BufferPtr& back() { return v_.back(); }
  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return v_.end(); }

  void reserve(std::size_t n) {
    Compress();
    v_.reserve(n);
  }
  void push_back(BufferPtr b) {
    if (head_ != 0 && v_.size() == v_.capacity()) Compress();
    v_.push_back(std::move(b));
  }
  // Removes the first entry and returns it; null for an empty list.
  BufferPtr pop_front();
  // Drops the first n entries (releasing them).
  void erase_front(std::size_t n);
  // Releases every entry; the storage is kept for reuse.
  void clear() {
    v_.clear();
    head_ = 0;
  }

  // Sum of the entries' Len, saturated at the int32 range.
  std::int32_t Len() const;
  // True when no entry holds a byte.
  bool IsEmpty() const;
  // Every payload byte, joined.
  std::string String() const;
  // Copies payload bytes into p entry after entry until p is full; the list is
  // unchanged. Returns the count.
  std::int32_t Copy(std::span<std::uint8_t> p) const;

 private:
  void Compress();

  std::vector<BufferPtr> v_;
  std::size_t head_ = 0;  // entries before it have been taken
};

// Releases every entry and empties the list, keeping its storage.
MultiBuffer& ReleaseMulti(MultiBuffer& mb);
// Moves src's entries to the end of dest; src is left empty. No byte is copied.
void MergeMulti(MultiBuffer& dest, MultiBuffer& src);
// Copies bytes into the free space of dest's last entry, then into new buffers.
void MergeBytes(MultiBuffer& dest, std::span<const std::uint8_t> bytes);
// Removes and returns the first entry (null for an empty list).
BufferPtr SplitFirst(MultiBuffer& mb);
// Removes the first entry, copies its payload into p (cut to p's size) and
// releases it. Returns the count, 0 for an empty list.
std::int32_t SplitFirstBytes(MultiBuffer& mb, std::span<std::uint8_t> p);
// Reads bytes from the front into p; entries emptied are released and
// removed, the first one still holding bytes stays first. Returns the count.
std::int32_t SplitBytes(MultiBuffer& mb, std::span<std::uint8_t> p);
// Takes at most size bytes off the front and returns them as a list; mb keeps
// the rest. Whole entries move while they fit; when the first entry alone is
// larger, its first size bytes (at most BufferSize) are copied into a new buffer.
MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size);
// Packs consecutive small buffers into one, in order, without splitting any
// payload; absent and empty entries after the first are released and dropped.
MultiBuffer Compact(MultiBuffer mb);

// Writes entry after entry to the stream, releasing each. On a failed write mb
// keeps the entries not yet taken and the error is returned; otherwise mb is
// left empty (an absent entry ends the writing, the rest is released unwritten).
error WriteMultiBuffer(io::Writer& w, MultiBuffer& mb);

// A list together with the error that came with it. The list belongs to the
// caller also when err is set.
struct ReadResult {
  MultiBuffer mb;
  error err;
};

// Reads the stream to its end in 8192-byte buffers. End of stream (expected or
// not) is no error; another error comes back with the bytes read before it.
ReadResult ReadFrom(io::Reader& r);
// As ReadFrom, into one byte array; an empty stream gives no bytes and no error.
Result<std::vector<std::uint8_t>> ReadAllToBytes(io::Reader& r);

// One MultiBuffer seen as a byte stream.
class MultiBufferContainer final : public io::Reader, public io::Writer, public Closable {
 public:
  MultiBufferContainer() = default;
  explicit MultiBufferContainer(MultiBuffer m) : mb(std::move(m)) {}

  // ErrEOF when empty, else SplitBytes.
  io::IOResult Read(std::span<std::uint8_t> p) override;
  // MergeBytes; always takes everything.
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  // Releases what is held.
  error Close() override;

  MultiBuffer mb;
};

}  // namespace korrin::common::buf
