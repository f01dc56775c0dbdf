#pragma once

// The one bounds-checked cursor over untrusted bytes. Every read either
// succeeds completely or returns false and leaves the cursor unchanged;
// parsers finish with Done() so that trailing bytes are an error.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tivane::platform::bytes {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size(); }
  bool Done() const { return data_.empty(); }
  std::span<const uint8_t> Rest() const { return data_; }

  bool ReadU8(uint8_t& out);
  bool ReadU16(uint16_t& out);
  bool ReadU24(uint32_t& out);
  bool ReadU32(uint32_t& out);
  bool ReadU64(uint64_t& out);
  bool ReadBytes(size_t n, std::span<const uint8_t>& out);
  bool Skip(size_t n);

  // A length prefix of 1, 2 or 3 bytes followed by that many bytes.
  bool ReadPrefixed8(ByteReader& out);
  bool ReadPrefixed16(ByteReader& out);
  bool ReadPrefixed24(ByteReader& out);
  bool ReadPrefixed8(std::span<const uint8_t>& out);
  bool ReadPrefixed16(std::span<const uint8_t>& out);
  bool ReadPrefixed24(std::span<const uint8_t>& out);

 private:
  bool ReadNumber(size_t n, uint64_t& out);
  bool ReadPrefixed(size_t len_bytes, std::span<const uint8_t>& out);

  std::span<const uint8_t> data_;
};

}  // namespace tivane::platform::bytes
