#include "common/geodata/wire.h"

#include <vector>

#include "common/errors/errors.h"

namespace korrin::common::geodata {
namespace {

struct Tag {
  std::uint64_t number;
  int type;
};

Result<Tag> ReadTag(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::size_t n = 0;
  auto v = ReadUvarint(b.subspan(pos), n);
  if (!v.ok()) return v.err();
  pos += n;
  std::uint64_t number = *v >> 3;
  if (number == 0 || number > kMaxFieldNumber) {
    return error(errors::New("invalid field number ", number));
  }
  return Tag{number, static_cast<int>(*v & 7)};
}

// Skips the value of a field whose tag ends at pos; groups are walked with an
// explicit stack so that nesting costs no native stack.
error SkipValue(std::span<const std::uint8_t> b, std::size_t& pos, Tag tag, WireField& f) {
  std::vector<std::uint64_t> groups;
  for (;;) {
    std::size_t rest = b.size() - pos;
    switch (tag.type) {
      case kWireVarint: {
        std::size_t n = 0;
        auto v = ReadUvarint(b.subspan(pos), n);
        if (!v.ok()) return v.err();
        if (groups.empty()) f.varint = *v;
        pos += n;
        break;
      }
      case kWireFixed64:
      case kWireFixed32: {
        std::size_t n = tag.type == kWireFixed64 ? 8 : 4;
        if (rest < n) return io::ErrUnexpectedEOF();
        pos += n;
        break;
      }
      case kWireBytes: {
        std::size_t n = 0;
        auto len = ReadUvarint(b.subspan(pos), n);
        if (!len.ok()) return len.err();
        if (*len > rest - n) return io::ErrUnexpectedEOF();
        if (groups.empty()) f.bytes = b.subspan(pos + n, static_cast<std::size_t>(*len));
        pos += n + static_cast<std::size_t>(*len);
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
    if (groups.empty()) return nullptr;
    auto next = ReadTag(b, pos);
    if (!next.ok()) return next.err();
    tag = *next;
  }
}

}  // namespace

Result<std::uint64_t> ReadUvarint(std::span<const std::uint8_t> b, std::size_t& used) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= b.size()) return io::ErrUnexpectedEOF();
    std::uint8_t c = b[i];
    if (i == 9 && c > 1) return error(errors::New("varint overflow"));
    v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * i);
    if (c < 0x80) {
      used = i + 1;
      return v;
    }
  }
  return error(errors::New("varint overflow"));  // unreachable: the tenth byte is at most 1
}

Result<WireField> consumeField(std::span<const std::uint8_t> b) {
  std::size_t pos = 0;
  auto tag = ReadTag(b, pos);
  if (!tag.ok()) return tag.err();
  WireField f;
  f.number = tag->number;
  f.type = tag->type;
  if (tag->type == kWireEndGroup) return error(errors::New("end group marker without a group"));
  if (error e = SkipValue(b, pos, *tag, f)) return e;
  f.used = pos;
  return f;
}

}  // namespace korrin::common::geodata
