#include "platform/bytes/byte_reader.h"

namespace tivane::platform::bytes {

bool ByteReader::ReadNumber(size_t n, uint64_t& out) {
  if (data_.size() < n) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | data_[i];
  data_ = data_.subspan(n);
  out = v;
  return true;
}

bool ByteReader::ReadU8(uint8_t& out) {
  uint64_t v;
  if (!ReadNumber(1, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool ByteReader::ReadU16(uint16_t& out) {
  uint64_t v;
  if (!ReadNumber(2, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool ByteReader::ReadU24(uint32_t& out) {
  uint64_t v;
  if (!ReadNumber(3, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::ReadU32(uint32_t& out) {
  uint64_t v;
  if (!ReadNumber(4, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::ReadU64(uint64_t& out) { return ReadNumber(8, out); }

bool ByteReader::ReadBytes(size_t n, std::span<const uint8_t>& out) {
  if (data_.size() < n) return false;
  out = data_.first(n);
  data_ = data_.subspan(n);
  return true;
}

bool ByteReader::Skip(size_t n) {
  std::span<const uint8_t> unused;
  return ReadBytes(n, unused);
}

bool ByteReader::ReadPrefixed(size_t len_bytes, std::span<const uint8_t>& out) {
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

}  // namespace tivane::platform::bytes
