#pragma once

// The one bounds-checked cursor over untrusted bytes. Every read either
// succeeds completely or returns false and leaves the cursor unchanged;
// parsers finish with Done() so that trailing bytes are an error.
//
// A reader is a cheap value (a view of bytes it does not own): a parser that
// reads several fields as one unit works on a copy and assigns it back only
// when all of them parsed, which Try() spells out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tivane::platform::bytes {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data), begin_(data.data()) {}

  size_t remaining() const { return data_.size(); }
  bool Done() const { return data_.empty(); }
  std::span<const uint8_t> Rest() const { return data_; }
  // Bytes consumed since this reader was made (a sub-reader counts from its
  // own start), for error messages and header lengths.
  size_t offset() const { return static_cast<size_t>(data_.data() - begin_); }

  bool ReadU8(uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool ReadU16(uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool ReadU24(uint32_t& out);
  bool ReadU32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = uint32_t{data_[0]} << 24 | uint32_t{data_[1]} << 16 | uint32_t{data_[2]} << 8 |
          uint32_t{data_[3]};
    data_ = data_.subspan(4);
    return true;
  }
  bool ReadU64(uint64_t& out);
  bool ReadBytes(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool Skip(size_t n) {
    if (data_.size() < n) return false;
    data_ = data_.subspan(n);
    return true;
  }

  // The next n bytes as a reader of their own, which this one skips.
  bool ReadReader(size_t n, ByteReader& out);
  // Copies the next out.size() bytes.
  bool ReadInto(std::span<uint8_t> out);
  // Consumes want when the input starts with it.
  bool Expect(std::span<const uint8_t> want);
  bool Expect(std::string_view want);
  // Looks without consuming.
  bool PeekU8(uint8_t& out) const;
  bool Peek(size_t n, std::span<const uint8_t>& out) const;
  // The bytes before the first occurrence of delim within the next limit
  // bytes; consumes them and the delimiter.
  bool ReadUntil(std::string_view delim, size_t limit, std::span<const uint8_t>& out);

  // A length prefix of 1, 2 or 3 bytes followed by that many bytes.
  bool ReadPrefixed8(ByteReader& out);
  bool ReadPrefixed16(ByteReader& out);
  bool ReadPrefixed24(ByteReader& out);
  bool ReadPrefixed8(std::span<const uint8_t>& out);
  bool ReadPrefixed16(std::span<const uint8_t>& out);
  bool ReadPrefixed24(std::span<const uint8_t>& out);

  // Runs body on a copy of this reader and keeps its progress only when body
  // returns true: several fields are read as one, or not at all.
  template <typename F>
  bool Try(F&& body) {
    ByteReader copy = *this;
    if (!body(copy)) return false;
    *this = copy;
    return true;
  }

 private:
  bool ReadNumber(size_t n, uint64_t& out);
  bool ReadPrefixed(size_t len_bytes, std::span<const uint8_t>& out);

  std::span<const uint8_t> data_;
  const uint8_t* begin_ = nullptr;
};

}  // namespace tivane::platform::bytes
