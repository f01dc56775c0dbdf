#include "platform/dns/wire.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace tivane::platform::dns::wire {
namespace {

std::string At(size_t offset) { return "at offset " + std::to_string(offset); }

}  // namespace

Error Reader::Short(size_t need, const char* what) const {
  return Error(Errc::kTruncated, std::string(what) + " needs " + std::to_string(need) + " bytes " +
                                     At(offset()) + ", " + std::to_string(remaining()) + " left");
}

Status Reader::U8(uint8_t& out) {
  if (!cur_.ReadU8(out)) return Short(1, "a byte");
  return {};
}

Status Reader::U16(uint16_t& out) {
  if (!cur_.ReadU16(out)) return Short(2, "a 16-bit field");
  return {};
}

Status Reader::U32(uint32_t& out) {
  if (!cur_.ReadU32(out)) return Short(4, "a 32-bit field");
  return {};
}

Status Reader::Bytes(size_t n, std::span<const uint8_t>& out) {
  if (!cur_.ReadBytes(n, out)) return Short(n, "a field");
  return {};
}

Status Reader::Skip(size_t n) {
  if (!cur_.Skip(n)) return Short(n, "a field");
  return {};
}

Result<Reader> Reader::Sub(size_t n) {
  size_t at = offset();
  if (!cur_.Skip(n)) return Short(n, "record data");
  return Reader(msg_, at, at + n);
}

// Each pointer must lead strictly below the segment it was found in, which
// rules out loops; the hop limit only bounds the work. After a jump the
// cursor runs over the rest of the whole message; this reader's own cursor
// moves only past the bytes of the name itself, and only when it parsed.
Result<Name> Reader::ReadName() {
  uint8_t buf[kMaxNameSize];
  size_t len = 0;
  bytes::ByteReader c = cur_;
  size_t base = start_;  // message offset of c's first byte
  size_t segment = offset();
  std::optional<bytes::ByteReader> after;  // cur_ once the name's own bytes are read
  int hops = 0;
  while (true) {
    size_t pos = base + c.offset();
    uint8_t b;
    if (!c.ReadU8(b)) return Error(Errc::kTruncated, "name runs past the data " + At(pos));
    if (b == 0) {
      buf[len++] = 0;
      Result<Name> name = Name::FromWire({buf, len});
      if (name) cur_ = after ? *after : c;
      return name;
    }
    if ((b & 0xc0) == 0xc0) {
      uint8_t lo;
      if (!c.ReadU8(lo)) return Error(Errc::kTruncated, "compression pointer cut " + At(pos));
      size_t target = size_t{b & 0x3fu} << 8 | lo;
      if (!after) after = c;
      if (target < kHeaderSize || target >= msg_.size()) {
        return Error(Errc::kPointerOutOfRange, "to " + std::to_string(target) + " " + At(pos));
      }
      if (target >= pos)
        return Error(Errc::kPointerForward, "to " + std::to_string(target) + " " + At(pos));
      if (target >= segment || ++hops > kMaxPointerHops) {
        return Error(Errc::kPointerLoop, "to " + std::to_string(target) + " " + At(pos));
      }
      c = bytes::ByteReader(msg_.subspan(target));
      base = segment = target;
      continue;
    }
    if (b > kMaxLabelSize) {
      return Error(Errc::kLabelTooLong, "length byte " + std::to_string(b) + " " + At(pos));
    }
    std::span<const uint8_t> label;
    if (!c.ReadBytes(b, label)) return Error(Errc::kTruncated, "label runs past the data " + At(pos));
    if (len + 1 + b + 1 > kMaxNameSize)
      return Error(Errc::kNameTooLong, "over 255 bytes " + At(pos));
    buf[len] = b;
    std::memcpy(buf + len + 1, label.data(), b);
    len += 1 + b;
  }
}

Status Reader::SkipName() {
  Result<Name> n = ReadName();
  if (!n) return n.err();
  return {};
}

Writer::Writer(std::span<uint8_t> space) : base_(space.data()), cap_(space.size()) {}

Writer::Writer(std::vector<uint8_t>& out)
    : base_(out.data()), origin_(out.size()), size_(out.size()), cap_(out.size()), grow_(&out) {}

Status Writer::Reserve(size_t n) {
  if (size() + n > kMaxMessageSize) return Error(Errc::kTooLarge, "over 65535 bytes");
  if (size_ + n <= cap_) return {};
  if (!grow_) {
    return Error(Errc::kBufferTooSmall,
                 "need " + std::to_string(size_ + n) + " bytes, have " + std::to_string(cap_));
  }
  size_t want = std::max(size_ + n, std::max<size_t>(cap_ * 2, origin_ + 512));
  grow_->resize(std::min(want, origin_ + kMaxMessageSize));
  base_ = grow_->data();
  cap_ = grow_->size();
  return {};
}

Status Writer::U8(uint8_t v) {
  if (Status s = Reserve(1); !s) return s;
  base_[size_++] = v;
  return {};
}

Status Writer::U16(uint16_t v) {
  if (Status s = Reserve(2); !s) return s;
  base_[size_++] = static_cast<uint8_t>(v >> 8);
  base_[size_++] = static_cast<uint8_t>(v);
  return {};
}

Status Writer::U32(uint32_t v) {
  if (Status s = Reserve(4); !s) return s;
  for (int shift = 24; shift >= 0; shift -= 8) base_[size_++] = static_cast<uint8_t>(v >> shift);
  return {};
}

Status Writer::Bytes(std::span<const uint8_t> b) {
  if (Status s = Reserve(b.size()); !s) return s;
  if (!b.empty()) std::memcpy(base_ + size_, b.data(), b.size());
  size_ += b.size();
  return {};
}

void Writer::Finish() {
  if (grow_) grow_->resize(size_);
}

void Writer::PatchU16(size_t at, uint16_t v) {
  base_[origin_ + at] = static_cast<uint8_t>(v >> 8);
  base_[origin_ + at + 1] = static_cast<uint8_t>(v);
}

// Suffix keys view the Name's own storage: names must outlive the writer.
Status Writer::WriteName(const Name& name, bool compress) {
  std::span<const uint8_t> w = name.wire();
  std::string_view all(reinterpret_cast<const char*>(w.data()), w.size());
  size_t i = 0;
  while (w[i] != 0) {
    std::string_view suffix = all.substr(i);
    if (compress) {
      auto it = suffixes_.find(suffix);
      if (it != suffixes_.end()) {
        if (Status s = Bytes(w.subspan(0, i)); !s) return s;
        return U16(static_cast<uint16_t>(0xc000 | it->second));
      }
    }
    // Only names that may be compressed serve as targets, so that no pointer
    // leads into the data of a type that must not be compressed.
    size_t here = size() + i;
    if (compress && here <= kMaxPointerOffset)
      suffixes_.emplace(suffix, static_cast<uint16_t>(here));
    i += 1 + w[i];
  }
  return Bytes(w);
}

}  // namespace tivane::platform::dns::wire
