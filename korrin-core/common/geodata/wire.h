#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/result.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::geodata {

// Protobuf wire types.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;

inline constexpr std::uint64_t kMaxFieldNumber = 0x1FFFFFFF;
// How deep groups may nest inside a skipped field.
inline constexpr int kMaxGroupDepth = 10000;

// One field read from a protobuf body.
struct WireField {
  std::uint64_t number = 0;
  int type = 0;
  std::uint64_t varint = 0;             // wire type 0
  std::span<const std::uint8_t> bytes;  // wire type 2
  std::size_t used = 0;                 // bytes of the whole field, tag included
};

// An unsigned LEB128 number of at most 10 bytes at the start of b; sets used.
// io::ErrUnexpectedEOF when b ends inside it.
Result<std::uint64_t> ReadUvarint(std::span<const std::uint8_t> b, std::size_t& used);
// The same at a cursor, which moves past the number only when it parsed.
Result<std::uint64_t> ReadUvarint(tivane::platform::bytes::ByteReader& r);

// Reads the field at the start of b. A field cut short by the end of b fails
// with io::ErrUnexpectedEOF (and only then), so that a caller reading a window
// can tell "needs more bytes" from malformed data.
Result<WireField> consumeField(std::span<const std::uint8_t> b);

}  // namespace korrin::common::geodata
