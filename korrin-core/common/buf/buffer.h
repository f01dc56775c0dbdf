#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/bytespool/pool.h"
#include "common/io/io.h"

namespace korrin::common::net {
struct Destination;
}  // namespace korrin::common::net

namespace korrin::common::buf {

// Length of the storage of every buffer made by New and StackNew.
inline constexpr std::int32_t BufferSize = 8192;
// Free Buffer records one thread keeps, and the process beyond that.
inline constexpr std::size_t kThreadCacheRecords = 256;
inline constexpr std::size_t kSharedRecords = 8192;

// Who owns a buffer's storage: a block of the 8192-byte pool, bytes lent by
// the caller (never returned anywhere), or a block of the byte pool.
enum class Ownership : std::uint8_t { managed = 0, unmanaged = 1, bytespool = 2 };

// "buffer is full": one value, recognised by identity.
const error& ErrBufferIsFull();

class Buffer;

// Releases the storage and recycles the record.
struct BufferDeleter {
  void operator()(Buffer* b) const noexcept;
};

// A buffer reference. It owns the record: dropping it releases the storage
// (as Release) and recycles the record, so a buffer can neither leak nor be
// freed twice. Release() alone gives the storage back early and leaves the
// record valid (Len 0, Cap 0; a second Release does nothing) until the
// reference goes. A null reference is an absent buffer.
using BufferPtr = std::unique_ptr<Buffer, BufferDeleter>;

// A window [start, end) of payload over one block of storage. Not safe for
// concurrent use: one owner at a time; hand it over through a pipe or a lock.
// Positions are relative to start unless said otherwise; a negative argument
// of the Bytes*, Resize and Advance calls counts from the end (Len is added).
// Positions outside the storage are caller errors and stop the process.
class Buffer final : public io::Reader, public io::Writer {
 public:
  // An empty record without storage.
  Buffer() = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer() override { Release(); }

  // Gives the storage back (pooled blocks to their pool; lent bytes are left
  // alone and then nothing changes at all); start, end and UDP are cleared.
  void Release();
  void Clear() { start_ = end_ = 0; }

  std::int32_t Len() const { return end_ - start_; }
  std::int32_t Cap() const { return len_; }
  std::int32_t Available() const { return len_ - end_; }
  bool IsEmpty() const { return start_ == end_; }
  bool IsFull() const { return end_ == len_; }
  Ownership ownership() const { return ownership_; }

  // The byte at storage position start+i, which may lie beyond end.
  std::uint8_t Byte(std::int32_t i) const;
  void SetByte(std::int32_t i, std::uint8_t b);

  // Views into the storage; none of them copies.
  std::span<std::uint8_t> Bytes() { return {v_ + start_, static_cast<std::size_t>(Len())}; }
  std::span<const std::uint8_t> Bytes() const {
    return {v_ + start_, static_cast<std::size_t>(Len())};
  }
  std::span<std::uint8_t> BytesRange(std::int32_t from, std::int32_t to);
  std::span<std::uint8_t> BytesFrom(std::int32_t from);
  // A to still below 0 after counting from the end gives an empty view.
  std::span<std::uint8_t> BytesTo(std::int32_t to);
  // Grows end by n and returns the n new bytes, zeroed. Fatal ("extending out
  // of bound") past Cap.
  std::span<std::uint8_t> Extend(std::int32_t n);
  // The same for a reader that writes the bytes before anything reads them:
  // they hold whatever the storage held, and zeroing 8 KiB per packet read
  // costs as much as checking it.
  std::span<std::uint8_t> ExtendUninitialized(std::int32_t n);

  // Clamps: start < 0 and end < 0 become 0, then start > end becomes end.
  void Check();
  // Keeps [from, to) of the payload; bytes exposed past the old end are
  // zeroed. Fatal ("Invalid slice") when to < from.
  void Resize(std::int32_t from, std::int32_t to);
  void Advance(std::int32_t from);

  // Stores what fits; (count, ErrBufferIsFull) when not everything did.
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error WriteByte(std::uint8_t c);
  io::IOResult WriteString(std::string_view s);

  // ErrEOF when empty.
  Result<std::uint8_t> ReadByte();
  // The next n bytes as a view; ErrEOF, and nothing moves, when fewer are held.
  Result<std::span<std::uint8_t>> ReadBytes(std::int32_t n);
  // Copies out what fits; a buffer drained this way is cleared (start = end = 0).
  io::IOResult Read(std::span<std::uint8_t> p) override;
  // One read of the stream into the free space; the stream's error unchanged.
  io::IOResult ReadFrom(io::Reader& r);
  // Reads exactly size bytes after end (ErrEOF / ErrUnexpectedEOF when the
  // stream ends first; what did arrive is kept). Nothing is read, and the
  // error is "out of bound: <end+size>", when that passes Cap.
  io::IOResult ReadFullFrom(io::Reader& r, std::int32_t size);

  std::string String() const {
    return std::string(reinterpret_cast<const char*>(v_) + start_, static_cast<std::size_t>(Len()));
  }

  // For a datagram: where it came from or goes to; null for stream data.
  std::shared_ptr<const net::Destination> UDP;

 private:
  friend struct BufferDeleter;
  friend BufferPtr New();
  friend Buffer StackNew();
  friend BufferPtr NewWithSize(std::int32_t size);
  friend BufferPtr FromBytes(std::span<std::uint8_t> bytes);

  Buffer(std::uint8_t* v, std::int32_t len, std::int32_t cap, Ownership own)
      : v_(v), len_(len), cap_(cap), ownership_(own) {}
  void Adopt(std::uint8_t* v, std::int32_t len, std::int32_t cap, Ownership own);
  std::span<std::uint8_t> Storage(std::int32_t from, std::int32_t to);

  std::uint8_t* v_ = nullptr;
  std::int32_t len_ = 0;  // the usable storage, what Cap reports
  std::int32_t cap_ = 0;  // the block behind it, which may be larger
  std::int32_t start_ = 0;
  std::int32_t end_ = 0;
  Ownership ownership_ = Ownership::managed;
};

// An empty buffer over a block of the 8192-byte pool, viewed as 8192 bytes.
BufferPtr New();
// As New, for a caller that keeps the record on its own stack.
Buffer StackNew();
// An empty buffer over Alloc(size) of the byte pool, at the block's full length.
BufferPtr NewWithSize(std::int32_t size);
// A full buffer over the caller's bytes, no copy. The bytes must outlive it.
BufferPtr FromBytes(std::span<std::uint8_t> bytes);

// Records made fresh (not recycled) since start-up; reuse checks read it.
std::uint64_t FreshRecords();

}  // namespace korrin::common::buf
