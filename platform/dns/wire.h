#pragma once

// The message reader (the shared byte cursor plus what DNS adds: offsets in
// errors, compressed names) and the packing writer that every part of the
// message code goes through. Internal to platform/dns.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bytes/byte_reader.h"
#include "platform/dns/error.h"
#include "platform/dns/name.h"

namespace tivane::platform::dns::wire {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;
// A name has at most 127 labels; more pointers than that cannot be honest.
inline constexpr int kMaxPointerHops = 127;
// Compression pointers hold 14 bits of offset.
inline constexpr size_t kMaxPointerOffset = 0x3fff;

// Reads [offset, end) of a message; names may point anywhere before them in
// the whole message. Every read checks the bounds and reports the offset.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg), cur_(msg), start_(0) {}
  // [pos, end) must lie within msg.
  Reader(std::span<const uint8_t> msg, size_t pos, size_t end)
      : msg_(msg), cur_(msg.subspan(pos, end - pos)), start_(pos) {}

  size_t offset() const { return start_ + cur_.offset(); }
  size_t remaining() const { return cur_.remaining(); }
  std::span<const uint8_t> message() const { return msg_; }

  Status U8(uint8_t& out);
  Status U16(uint16_t& out);
  Status U32(uint32_t& out);
  Status Bytes(size_t n, std::span<const uint8_t>& out);
  Status Skip(size_t n);
  // A name, following compression pointers; leaves the cursor after the
  // name's own bytes.
  Result<Name> ReadName();
  Status SkipName();

  // A reader of the next n bytes, which this one skips.
  Result<Reader> Sub(size_t n);

 private:
  Error Short(size_t need, const char* what) const;
  std::span<const uint8_t> msg_;
  bytes::ByteReader cur_;  // [offset(), end of this reader's part)
  size_t start_;           // message offset of cur_'s first byte
};

// Appends to a caller's fixed space or to a growing vector, never past
// kMaxMessageSize from the message start. Names are compressed against
// earlier names of the same message when asked, by exact byte match so that
// letter case survives.
class Writer {
 public:
  // Writes into [space.data(), space.data() + space.size()).
  explicit Writer(std::span<uint8_t> space);
  // Appends to out; the message starts at out.size().
  explicit Writer(std::vector<uint8_t>& out);

  size_t size() const { return size_ - origin_; }  // bytes of this message so far
  Status U8(uint8_t v);
  Status U16(uint16_t v);
  Status U32(uint32_t v);
  Status Bytes(std::span<const uint8_t> b);
  Status WriteName(const Name& name, bool compress);
  // Cuts a growing vector to the bytes written.
  void Finish();
  // Overwrites two bytes written earlier at message offset at.
  void PatchU16(size_t at, uint16_t v);

 private:
  Status Reserve(size_t n);
  uint8_t* base_ = nullptr;
  size_t origin_ = 0;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::vector<uint8_t>* grow_ = nullptr;
  // Suffix (wire bytes of a name written earlier) -> its message offset.
  std::unordered_map<std::string_view, uint16_t> suffixes_;
};

}  // namespace tivane::platform::dns::wire
