/*
 * Walks the protobuf body of a site list and passes on the entries that carry all the wanted
 * attribute keys. decode steps through the top-level fields and gives each entry to decodeDomain,
 * which in turn sends its attributes to decodeAttributeKey. want_ and has_ run in parallel:
 * has_[i] tells whether the current entry has shown want_[i]. Entries go out as they are found, so
 * some may already have been delivered when a later field fails.
 */
#include "common/geodata/site_decoder.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "common/geodata/wire.h"

namespace korrin::common::geodata {
namespace {

error InvalidUTF8() { return errors::New("string field contains invalid UTF-8"); }

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

bool ValidUTF8(std::span<const std::uint8_t> b) {
  tivane::platform::bytes::ByteReader r(b);
  std::uint8_t c;
  while (r.ReadU8(c)) {
    if (c < 0x80) continue;
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    std::uint8_t second;
    if (!r.ReadU8(second) || second < lo || second > hi) return false;
    std::span<const std::uint8_t> more;
    // The lead byte and the second byte are read already, so n - 2 remain: none for a two-byte
    // form, two for F0 to F4.
    if (!r.ReadBytes(n - 2, more)) return false;
    for (std::uint8_t k : more) {
      if (k < 0x80 || k > 0xBF) return false;
    }
  }
  return true;
}

// "a@b" gives the keys "a" and "b"; the last round takes the whole rest, as substr accepts npos as
// its length.
siteDecoder::siteDecoder(std::string_view attrs, SiteEntryFn fn) : fn_(std::move(fn)) {
  if (!attrs.empty()) {
    for (;;) {
      auto at = attrs.find('@');
      want_.emplace_back(attrs.substr(0, at));
      if (at == std::string_view::npos) break;
      attrs.remove_prefix(at + 1);
    }
  }
  has_.assign(want_.size(), 0);
}

Result<std::size_t> siteDecoder::decode(std::span<const std::uint8_t> b, bool partial) {
  tivane::platform::bytes::ByteReader r(b);
  while (!r.Done()) {
    auto f = consumeField(r.Rest());
    if (!f.ok()) {
      // r still stands before the cut field, so the offset returned counts whole fields only.
      if (partial && f.err() == io::ErrUnexpectedEOF()) break;
      return f.err();
    }
    if (f->type == kWireBytes && f->number == 1 && !ValidUTF8(f->bytes)) return InvalidUTF8();
    if (f->type == kWireBytes && f->number == 2) {
      if (error e = decodeDomain(f->bytes)) return e;
    }
    r.Skip(f->used);
  }
  return r.offset();
}

error siteDecoder::decodeDomain(std::span<const std::uint8_t> b) {
  // Marks left by the previous entry must not count for this one.
  std::fill(has_.begin(), has_.end(), 0);
  Domain::Type type = Domain::Substr;
  std::span<const std::uint8_t> value;
  tivane::platform::bytes::ByteReader r(b);
  while (!r.Done()) {
    auto f = consumeField(r.Rest());
    if (!f.ok()) return f.err();
    if (f->number == 1 && f->type == kWireVarint) {
      // An open enum: any 32-bit value passes; the matcher refuses unknown ones.
      type = static_cast<Domain::Type>(static_cast<std::int32_t>(f->varint));
    } else if (f->number == 2 && f->type == kWireBytes) {
      if (!ValidUTF8(f->bytes)) return InvalidUTF8();
      value = f->bytes;
    } else if (f->number == 3 && f->type == kWireBytes) {
      if (error e = decodeAttributeKey(f->bytes)) return e;
    }
    r.Skip(f->used);
  }
  // With no wanted keys has_ is empty, no zero is found and the entry passes. With two keys and
  // marks {1, 0} the search stops at the second and the entry is dropped.
  if (std::find(has_.begin(), has_.end(), 0) == has_.end()) fn_(type, AsText(value));
  return nullptr;
}

error siteDecoder::decodeAttributeKey(std::span<const std::uint8_t> b) {
  std::span<const std::uint8_t> key;  // absent: the empty key
  tivane::platform::bytes::ByteReader r(b);
  while (!r.Done()) {
    auto f = consumeField(r.Rest());
    if (!f.ok()) return f.err();
    if (f->number == 1 && f->type == kWireBytes) {
      if (!ValidUTF8(f->bytes)) return InvalidUTF8();
      key = f->bytes;  // the last one counts, as in a full decode
    }
    r.Skip(f->used);
  }
  // No early exit: a key listed twice in want_ needs both its marks set.
  for (std::size_t i = 0; i < want_.size(); ++i) {
    if (want_[i] == AsText(key)) has_[i] = 1;
  }
  return nullptr;
}

}  // namespace korrin::common::geodata
