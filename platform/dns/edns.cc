/*
 * Translates between the EDNS struct and an OPT resource record, and builds or parses options
 * carried in it. MakeOPT and ParseOPT undo each other's packing of the class and TTL fields, and
 * FullRCode reads the same TTL byte to widen a header rcode. The client subnet pair applies the
 * same prefix limits and byte count in both directions.
 */
#include "platform/dns/edns.h"

#include <string>

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::dns {

Resource MakeOPT(const EDNS& edns) {
  Resource r;
  r.header.name = Name();
  r.header.type = Type::kOPT;
  r.header.klass = static_cast<Class>(edns.udp_size);
  // With extended_rcode 1, version 0 and the DO flag this gives 0x01008000, which ParseOPT takes
  // apart by the same shifts.
  r.header.ttl = uint32_t{edns.extended_rcode} << 24 | uint32_t{edns.version} << 16 | edns.flags;
  r.data = OPTData{edns.options};
  return r;
}

std::optional<EDNS> ParseOPT(const Resource& opt) {
  const auto* data = std::get_if<OPTData>(&opt.data);
  if (opt.header.type != Type::kOPT || !data) return std::nullopt;
  EDNS e;
  e.udp_size = static_cast<uint16_t>(opt.header.klass);
  e.extended_rcode = static_cast<uint8_t>(opt.header.ttl >> 24);
  e.version = static_cast<uint8_t>(opt.header.ttl >> 16);
  e.flags = static_cast<uint16_t>(opt.header.ttl);
  e.options = data->options;
  return e;
}

RCode FullRCode(const Message& m) {
  unsigned rcode = static_cast<unsigned>(m.header.rcode) & 0xf;
  // The OPT byte supplies bits 4 to 11: header rcode 0 with an extended byte of 1 gives 16.
  if (const Resource* opt = m.FindOPT()) rcode |= (opt->header.ttl >> 24) << 4;
  return static_cast<RCode>(rcode);
}

Result<EDNSOption> MakeClientSubnetOption(std::span<const uint8_t> address, uint8_t source_prefix,
                                          uint8_t scope_prefix) {
  if (address.size() != 4 && address.size() != 16) {
    return Error(Errc::kBadRData,
                 "client subnet address of " + std::to_string(address.size()) + " bytes");
  }
  size_t bits = address.size() * 8;
  if (source_prefix > bits || scope_prefix > bits)
    return Error(Errc::kBadRData, "client subnet prefix too long");
  uint16_t family = address.size() == 4 ? 1 : 2;
  // Rounds up to whole bytes: a prefix of 20 keeps 3 bytes, and the mask below is then 0xf0,
  // clearing the low 4 bits of the third. A prefix of 0 adds no address byte, and its zero
  // remainder keeps the mask off scope_prefix, which is then the last byte.
  size_t n = (source_prefix + 7) / 8;
  EDNSOption o{kOptionClientSubnet, {}};
  o.data = {static_cast<uint8_t>(family >> 8), static_cast<uint8_t>(family), source_prefix,
            scope_prefix};
  o.data.insert(o.data.end(), address.begin(), address.begin() + static_cast<ptrdiff_t>(n));
  if (source_prefix % 8 != 0) o.data.back() &= static_cast<uint8_t>(0xff00 >> (source_prefix % 8));
  return o;
}

Result<ClientSubnet> ParseClientSubnet(const EDNSOption& option) {
  bytes::ByteReader r(option.data);
  ClientSubnet c;
  if (option.code != kOptionClientSubnet || !r.ReadU16(c.family) || !r.ReadU8(c.source_prefix) ||
      !r.ReadU8(c.scope_prefix))
    return Error(Errc::kBadRData, "not a client subnet option");
  c.address.assign(r.Rest().begin(), r.Rest().end());
  size_t bits = c.family == 1 ? 32 : c.family == 2 ? 128 : 0;
  if (bits == 0) return Error(Errc::kBadRData, "client subnet family " + std::to_string(c.family));
  // The address must be exactly as long as the source prefix needs: a prefix of 24 takes 3 bytes,
  // and 2 or 4 are refused.
  if (c.source_prefix > bits || c.scope_prefix > bits ||
      c.address.size() != (c.source_prefix + 7u) / 8) {
    return Error(Errc::kBadRData, "client subnet prefix and address length disagree");
  }
  return c;
}

EDNSOption MakePaddingOption(uint16_t length) {
  return {kOptionPadding, std::vector<uint8_t>(length, 0)};
}

}  // namespace tivane::platform::dns
