/*
 * Parses one protobuf field from the front of a buffer without copying its value. consumeField
 * reads the tag with ReadTag, lets SkipValue move the cursor past the value and takes the distance
 * covered as the field's size. Tags, varint values and lengths go through ReadUvarint.
 */
#include "common/geodata/wire.h"

#include <vector>

#include "common/errors/errors.h"

namespace korrin::common::geodata {
namespace {

namespace bytes = tivane::platform::bytes;

struct Tag {
  std::uint64_t number;
  int type;
};

// A tag holds the wire type in its low three bits and the number above them: 0x12 is 18, so number
// 2 (18 >> 3) and type 2 (18 & 7).
Result<Tag> ReadTag(bytes::ByteReader& r) {
  auto v = ReadUvarint(r);
  if (!v.ok()) return v.err();
  std::uint64_t number = *v >> 3;
  if (number == 0 || number > kMaxFieldNumber) {
    return error(errors::New("invalid field number ", number));
  }
  return Tag{number, static_cast<int>(*v & 7)};
}

// Skips the value of a field whose tag r has just read; groups are walked
// with an explicit stack so that nesting costs no native stack.
error SkipValue(bytes::ByteReader& r, Tag tag, WireField& f) {
  std::vector<std::uint64_t> groups;
  for (;;) {
    switch (tag.type) {
      case kWireVarint: {
        auto v = ReadUvarint(r);
        if (!v.ok()) return v.err();
        // Values inside a group are checked and passed over; f takes only a value that stands
        // outside one.
        if (groups.empty()) f.varint = *v;
        break;
      }
      case kWireFixed64:
      case kWireFixed32:
        if (!r.Skip(tag.type == kWireFixed64 ? 8 : 4)) return io::ErrUnexpectedEOF();
        break;
      case kWireBytes: {
        auto len = ReadUvarint(r);
        if (!len.ok()) return len.err();
        std::span<const std::uint8_t> value;
        // Compared as 64 bits before the cast, so a huge length can't shrink to a small one where
        // size_t is narrower.
        if (*len > r.remaining() || !r.ReadBytes(static_cast<std::size_t>(*len), value)) {
          return io::ErrUnexpectedEOF();
        }
        if (groups.empty()) f.bytes = value;
        break;
      }
      case kWireStartGroup:
        if (groups.size() >= static_cast<std::size_t>(kMaxGroupDepth)) {
          return error(errors::New("groups nested deeper than ", kMaxGroupDepth));
        }
        groups.push_back(tag.number);
        break;
      case kWireEndGroup:
        if (groups.empty() || groups.back() != tag.number) {
          return error(errors::New("mismatching end group marker"));
        }
        groups.pop_back();
        break;
      default:
        return error(errors::New("invalid wire type ", tag.type));
    }
    // A plain value ends here after one round; a group goes on until its own end marker has
    // emptied the stack.
    if (groups.empty()) return nullptr;
    auto next = ReadTag(r);
    if (!next.ok()) return next.err();
    tag = *next;
  }
}

}  // namespace

Result<std::uint64_t> ReadUvarint(bytes::ByteReader& r) {
  // Works on a copy, so r stays where it was on failure.
  bytes::ByteReader c = r;
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b;
    if (!c.ReadU8(b)) return io::ErrUnexpectedEOF();
    // Nine bytes fill 63 bits, leaving room for a single bit in the tenth.
    if (i == 9 && b > 1) return error(errors::New("varint overflow"));
    // The low seven bits come first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      r = c;
      return v;
    }
  }
  return error(errors::New("varint overflow"));  // unreachable: the tenth byte is at most 1
}

Result<std::uint64_t> ReadUvarint(std::span<const std::uint8_t> b, std::size_t& used) {
  bytes::ByteReader r(b);
  auto v = ReadUvarint(r);
  if (v.ok()) used = r.offset();
  return v;
}

Result<WireField> consumeField(std::span<const std::uint8_t> b) {
  bytes::ByteReader r(b);
  auto tag = ReadTag(r);
  if (!tag.ok()) return tag.err();
  WireField f;
  f.number = tag->number;
  f.type = tag->type;
  if (tag->type == kWireEndGroup) return error(errors::New("end group marker without a group"));
  if (error e = SkipValue(r, *tag, f)) return e;
  f.used = r.offset();
  return f;
}

}  // namespace korrin::common::geodata
