/*
 * Decodes big-endian numbers, length-prefixed blocks and delimited runs from the front of a byte
 * view. The 24-bit and 64-bit reads and the length prefixes share ReadNumber, and the
 * reader-returning overloads wrap the span they obtain in a new cursor. Spans and sub-readers
 * point into the original bytes, which must outlive them; ReadInto copies instead.
 */
#include "platform/bytes/byte_reader.h"

#include <algorithm>

namespace tivane::platform::bytes {

bool ByteReader::ReadNumber(size_t n, uint64_t& out) {
  if (data_.size() < n) return false;
  uint64_t v = 0;
  // Most significant byte first: 01 02 03 gives 0x1, 0x102, then 0x10203. More than 8 bytes would
  // shift the leading ones out.
  for (size_t i = 0; i < n; ++i) v = v << 8 | data_[i];
  data_ = data_.subspan(n);
  out = v;
  return true;
}

bool ByteReader::ReadU24(uint32_t& out) {
  uint64_t v;
  if (!ReadNumber(3, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::ReadU64(uint64_t& out) { return ReadNumber(8, out); }

bool ByteReader::ReadPrefixed(size_t len_bytes, std::span<const uint8_t>& out) {
  // The prefix is consumed before the body is known to fit, so a prefix of 5 with 2 bytes behind
  // it must not move this cursor.
  ByteReader copy = *this;
  uint64_t len;
  if (!copy.ReadNumber(len_bytes, len) || !copy.ReadBytes(len, out)) return false;
  *this = copy;
  return true;
}

bool ByteReader::ReadPrefixed8(std::span<const uint8_t>& out) { return ReadPrefixed(1, out); }
bool ByteReader::ReadPrefixed16(std::span<const uint8_t>& out) { return ReadPrefixed(2, out); }
bool ByteReader::ReadPrefixed24(std::span<const uint8_t>& out) { return ReadPrefixed(3, out); }

bool ByteReader::ReadPrefixed8(ByteReader& out) {
  std::span<const uint8_t> s;
  if (!ReadPrefixed(1, s)) return false;
  out = ByteReader(s);
  return true;
}

bool ByteReader::ReadPrefixed16(ByteReader& out) {
  std::span<const uint8_t> s;
  if (!ReadPrefixed(2, s)) return false;
  out = ByteReader(s);
  return true;
}

bool ByteReader::ReadPrefixed24(ByteReader& out) {
  std::span<const uint8_t> s;
  if (!ReadPrefixed(3, s)) return false;
  out = ByteReader(s);
  return true;
}

bool ByteReader::ReadReader(size_t n, ByteReader& out) {
  std::span<const uint8_t> s;
  if (!ReadBytes(n, s)) return false;
  out = ByteReader(s);
  return true;
}

bool ByteReader::ReadInto(std::span<uint8_t> out) {
  std::span<const uint8_t> s;
  if (!ReadBytes(out.size(), s)) return false;
  std::copy(s.begin(), s.end(), out.begin());
  return true;
}

bool ByteReader::Expect(std::span<const uint8_t> want) {
  // The size test comes first because std::equal reads want.size() bytes from data_ unchecked. An
  // empty want matches and consumes nothing.
  if (data_.size() < want.size() || !std::equal(want.begin(), want.end(), data_.begin())) {
    return false;
  }
  data_ = data_.subspan(want.size());
  return true;
}

bool ByteReader::Expect(std::string_view want) {
  return Expect({reinterpret_cast<const uint8_t*>(want.data()), want.size()});
}

bool ByteReader::PeekU8(uint8_t& out) const {
  if (data_.empty()) return false;
  out = data_.front();
  return true;
}

bool ByteReader::Peek(size_t n, std::span<const uint8_t>& out) const {
  if (data_.size() < n) return false;
  out = data_.first(n);
  return true;
}

bool ByteReader::ReadUntil(std::string_view delim, size_t limit, std::span<const uint8_t>& out) {
  // The delimiter must lie wholly inside the window: "ab\r\n" with delimiter "\r\n" needs a limit
  // of at least 4.
  std::string_view window(reinterpret_cast<const char*>(data_.data()),
                          std::min(limit, data_.size()));
  // find would report an empty delimiter at 0, a success that consumes nothing, so it counts as
  // not found.
  size_t at = delim.empty() ? std::string_view::npos : window.find(delim);
  if (at == std::string_view::npos) return false;
  out = data_.first(at);
  data_ = data_.subspan(at + delim.size());
  return true;
}

}  // namespace tivane::platform::bytes
