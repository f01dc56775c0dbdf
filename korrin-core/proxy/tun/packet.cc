/*
 * Reads and writes IP headers and computes the Internet checksums that go with them. ParsePacket
 * picks the family from the version nibble and yields a Packet of views into the caller's bytes,
 * which Verified can then check. For output, PutIPHeader lays down a header without its length,
 * SetIPLength completes it, and WriteFragments cuts a packet too large for the device. Both
 * directions rest on Sum and Fold: partial sums are chained through the initial argument and
 * folded once at the end.
 */
#include "proxy/tun/packet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/errors/errors.h"
#include "platform/bytes/byte_reader.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun {
namespace {

using tivane::platform::bytes::ByteReader;

bool ParseIPv4(std::span<std::uint8_t> bytes, std::size_t extra, Packet* out) {
  ByteReader r(bytes);
  std::uint8_t vihl, tos, ttl, proto;
  std::uint16_t total, id, frag, csum;
  std::span<const std::uint8_t> src, dst;
  if (!r.ReadU8(vihl) || !r.ReadU8(tos) || !r.ReadU16(total) || !r.ReadU16(id) ||
      !r.ReadU16(frag) || !r.ReadU8(ttl) || !r.ReadU8(proto) || !r.ReadU16(csum) ||
      !r.ReadBytes(4, src) || !r.ReadBytes(4, dst))
    return false;
  std::size_t hlen = std::size_t{vihl & 0x0fu} * 4;
  // The total length may run past these bytes by at most extra, the part that sits in later read
  // buffers.
  if (hlen < kIPv4HeaderLen || total < hlen || total > bytes.size() + extra) return false;
  // Options must lie within the bytes given.
  if (hlen > bytes.size()) return false;
  Packet p;
  // The mask takes in the more-fragments bit and the 13-bit offset but not the don't-fragment bit,
  // so 0x4000 is a whole packet. A field of 0x2001 means more to come at byte offset 8.
  if ((frag & 0x3fff) != 0) {
    p.fragment = true;
    p.more = (frag & 0x2000) != 0;
    p.offset = std::uint32_t{frag & 0x1fffu} * 8;
    p.id = id;
  }
  p.proto = proto;
  p.src = IP::V4(src);
  p.dst = IP::V4(dst);
  // Bytes after the total length are padding and are left out of the payload.
  std::size_t end = std::min<std::size_t>(total, bytes.size());
  p.payload = bytes.subspan(hlen, end - hlen);
  p.missing = total > bytes.size() ? total - bytes.size() : 0;
  p.header = bytes.first(hlen);
  *out = p;
  return true;
}

// Hop-by-hop options, routing and destination options share one layout, next header and then
// length, so one loop can skip them.
bool IsWalkedExtension(std::uint8_t next) { return next == 0 || next == 43 || next == 60; }

bool ParseIPv6(std::span<std::uint8_t> bytes, std::size_t extra, Packet* out) {
  ByteReader r(bytes);
  std::uint32_t vtf;
  std::uint16_t plen;
  std::uint8_t next, hops;
  std::span<const std::uint8_t> src, dst;
  if (!r.ReadU32(vtf) || !r.ReadU16(plen) || !r.ReadU8(next) || !r.ReadU8(hops) ||
      !r.ReadBytes(16, src) || !r.ReadBytes(16, dst))
    return false;
  std::size_t total = kIPv6HeaderLen + plen;
  if (total > bytes.size() + extra) return false;
  Packet p;
  p.src = IP::V6(src);
  p.dst = IP::V6(dst);
  std::size_t end = std::min(total, bytes.size());
  p.missing = total > bytes.size() ? total - bytes.size() : 0;
  // The run stops at the packet's own end, so no extension header can reach into bytes after it.
  // The headers must also lie within the first buffer, as nothing from later ones is looked at
  // here.
  ByteReader run(std::span<const std::uint8_t>(bytes).subspan(kIPv6HeaderLen, end - kIPv6HeaderLen));
  while (IsWalkedExtension(next)) {
    std::span<const std::uint8_t> ext = run.Rest();
    if (ext.size() < 8) return false;
    // The length byte counts units of 8 bytes beyond the first 8: 0 gives 8 bytes, 2 gives 24.
    std::size_t len = (std::size_t{ext[1]} + 1) * 8;
    if (!run.Skip(len)) return false;
    next = ext[0];
  }
  if (next == kProtoFragment) {
    std::uint8_t fnext, reserved;
    std::uint16_t off;
    std::uint32_t id;
    if (!run.ReadU8(fnext) || !run.ReadU8(reserved) || !run.ReadU16(off) || !run.ReadU32(id))
      return false;
    p.proto = fnext;
    p.fragment = true;
    p.more = (off & 1) != 0;
    // The offset counts 8-byte units but sits three bits up, so masking alone gives bytes: 0x05a9
    // is offset 1448 with more to follow.
    p.offset = off & 0xfff8u;
    p.id = id;
  } else {
    p.proto = next;
  }
  // Whatever the run has consumed is header, so the walked extensions and the fragment header
  // count towards it.
  std::size_t hlen = end - run.remaining();
  p.header = bytes.first(hlen);
  p.payload = bytes.subspan(hlen, end - hlen);
  *out = p;
  return true;
}

}  // namespace

bool ParsePacket(std::span<std::uint8_t> bytes, std::size_t extra, Packet* out) {
  if (bytes.empty()) return false;
  switch (bytes[0] >> 4) {
    case 4:
      return ParseIPv4(bytes, extra, out);
    case 6:
      return ParseIPv6(bytes, extra, out);
    default:
      return false;
  }
}

std::uint64_t Sum(std::span<const std::uint8_t> bytes, std::uint64_t initial) {
  // Native-order words summed with end-around carry; the folded result is
  // turned into big-endian order at the end (the sum commutes with a swap).
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t acc = 0;
  auto add = [&acc](std::uint64_t w) {
    acc += w;
    // A sum smaller than the word just added has wrapped, and the lost carry is worth 1 in one's
    // complement arithmetic.
    acc += acc < w;
  };
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    add(w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    add(w);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd last byte is the high half of a big-endian word.
    if constexpr (std::endian::native == std::endian::little) {
      add(p[0]);
    } else {
      add(std::uint64_t{p[0]} << 8);
    }
  }
  std::uint16_t folded = Fold(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  }
  // Each call pairs its bytes from its own start, so a run split over several calls must be split
  // at even offsets.
  return initial + folded;
}

// The carries are added back in at each step, first at 32 and then at 16 bits: 0x1fffe becomes
// 0xfffe + 1 = 0xffff. A nonzero sum never folds to zero.
std::uint16_t Fold(std::uint64_t s) {
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffu) + (s >> 16);
  s = (s & 0xffffu) + (s >> 16);
  s = (s & 0xffffu) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint64_t PseudoSum(std::span<const std::uint8_t> ip_header, std::uint8_t proto,
                        std::size_t transport_len) {
  // Source and destination lie side by side in both headers, 8 bytes from offset 12 in IPv4 and 32
  // bytes from offset 8 in IPv6.
  std::uint64_t s = (ip_header[0] >> 4) == 4 ? Sum(ip_header.subspan(12, 8))
                                              : Sum(ip_header.subspan(8, 32));
  // The length goes in as two 16-bit halves, as the IPv6 pseudo-header has a 32-bit length field.
  return s + proto + (transport_len & 0xffff) + (transport_len >> 16);
}

std::uint64_t PseudoSum(const IP& src, const IP& dst, std::uint8_t proto,
                        std::size_t transport_len) {
  return Sum(dst.bytes(), Sum(src.bytes())) + proto + (transport_len & 0xffff) +
         (transport_len >> 16);
}

std::uint16_t TransportChecksum(std::span<const std::uint8_t> ip_header, std::uint8_t proto,
                                std::span<const std::uint8_t> transport_header,
                                std::span<const std::uint8_t> payload) {
  std::uint64_t s = PseudoSum(ip_header, proto, transport_header.size() + payload.size());
  // The payload's sum starts on a fresh word, so transport_header must have an even length.
  s = Sum(payload, Sum(transport_header, s));
  return static_cast<std::uint16_t>(~Fold(s));
}

// Summing data together with its stored checksum gives 0xffff when it holds. The payload must be
// complete, with nothing missing, since its size enters the pseudo-header.
bool Verified(const Packet& p) {
  auto valid = [](std::uint64_t s) { return Fold(s) == 0xffff; };
  switch (p.proto) {
    case kProtoICMP:
      return valid(Sum(p.payload));
    case kProtoUDP: {
      if (p.payload.size() < kUDPHeaderLen) return false;
      std::size_t len = Get16(p.payload, 4);
      if (len < kUDPHeaderLen || len > p.payload.size()) return false;
      // Over IPv4 a zero UDP checksum means the sender computed none; over IPv6 it has no such
      // exemption and goes through the sum.
      if (p.src.v4 && Get16(p.payload, 6) == 0) return true;
      return valid(Sum(p.payload.first(len), PseudoSum(p.src, p.dst, kProtoUDP, len)));
    }
    case kProtoTCP:
    case kProtoICMPv6:
      return valid(Sum(p.payload, PseudoSum(p.src, p.dst, p.proto, p.payload.size())));
    default:
      return true;
  }
}

// Length, identification and header checksum stay zero, so SetIPLength must follow once the size
// is known. TCP over IPv4 gets the don't-fragment bit, which makes routers report a smaller path
// MTU instead of splitting segments.
std::size_t PutIPHeader(std::span<std::uint8_t> buf, std::uint8_t proto, const IP& src,
                        const IP& dst) {
  if (src.v4) {
    std::uint8_t* h = buf.data();
    std::memset(h, 0, kIPv4HeaderLen);
    h[0] = 0x45;
    if (proto == kProtoTCP) h[6] = 0x40;
    h[8] = 64;
    h[9] = proto;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    return kIPv4HeaderLen;
  }
  std::uint8_t* h = buf.data();
  std::memset(h, 0, kIPv6HeaderLen);
  h[0] = 0x60;
  h[6] = proto;
  h[7] = 64;
  std::memcpy(h + 8, src.b.data(), 16);
  std::memcpy(h + 24, dst.b.data(), 16);
  return kIPv6HeaderLen;
}

void SetIPLength(std::span<std::uint8_t> header, std::size_t total) {
  if ((header[0] >> 4) == 4) {
    Put16(header, 2, static_cast<std::uint16_t>(total));
    // The old checksum must be cleared first, or it would be summed into the new one.
    Put16(header, 10, 0);
    Put16(header, 10, static_cast<std::uint16_t>(~Fold(Sum(header.first(kIPv4HeaderLen)))));
    return;
  }
  Put16(header, 4, static_cast<std::uint16_t>(total - kIPv6HeaderLen));
}

error WriteFragments(Tun& dev, std::size_t mtu, std::uint32_t id,
                     std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  const bool v6 = (header[0] >> 4) == 6;
  const std::size_t base = v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
  std::array<std::uint8_t, kFragmentHeaderRoom> fh{};
  std::memcpy(fh.data(), header.data(), base);
  std::size_t c = base;
  if (v6) {
    // The fragment header takes over the original next-header value, and the IP header now
    // announces the fragment header. The id argument serves IPv6 only; an IPv4 header must already
    // carry its identification.
    fh[kIPv6HeaderLen] = fh[6];
    fh[6] = kProtoFragment;
    Put32(fh, kIPv6HeaderLen + 4, id);
    c = kIPv6HeaderLen + 8;
  }
  const std::size_t d = header.size() - base;
  if (c + d > kFragmentHeaderRoom)
    return common::errors::New("no room for a header of ", d, " bytes in a fragment");
  // Offsets count in units of 8 bytes, so each piece but the last must be a multiple of 8. With an
  // MTU of 1500, IPv4 gets 1480 and IPv6 1500 - 48 = 1452, cut to 1448.
  const std::size_t unit = mtu > c ? (mtu - c) & ~std::size_t{7} : 0;
  // The first fragment must hold the whole transport header, or the far end
  // could not demultiplex it.
  if (unit == 0 || unit < d) return common::errors::New("no room for a fragment in an MTU of ", mtu);
  const std::size_t total = d + payload.size();
  std::array<std::uint8_t, kFragmentHeaderRoom> out{};
  // Here h counts from the start of the transport header. With IPv4, an MTU of 1500, 8 transport
  // bytes and 3000 of payload, the pieces start at 0, 1480 and 2960 and carry 1480, 1480 and 48
  // bytes.
  for (std::size_t h = 0; h < total; h += unit) {
    const std::size_t size = std::min(total - h, unit);
    const bool last = h + size == total;
    if (v6) {
      // h is a multiple of 8, so its low three bits are free and the more flag fits in beside it.
      Put16(fh, kIPv6HeaderLen + 2, static_cast<std::uint16_t>(h | (last ? 0 : 1)));
    } else {
      Put16(fh, 6, static_cast<std::uint16_t>((h / 8) | (last ? 0 : 0x2000)));
    }
    SetIPLength(std::span(fh).first(base), c + size);
    error e;
    if (h == 0) {
      std::memcpy(out.data(), fh.data(), c);
      std::memcpy(out.data() + c, header.data() + base, d);
      e = dev.WritePacket(std::span(out).first(c + d), payload.first(size - d));
    } else {
      e = dev.WritePacket(std::span(fh).first(c), payload.subspan(h - d, size));
    }
    if (e) return e;
  }
  return nullptr;
}

}  // namespace korrin::proxy::tun
