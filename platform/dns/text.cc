/*
 * Renders parsed DNS records and questions as one line of text. ToString writes the header fields
 * and calls DataToString, which uses std::visit to pick the DataText overload for the kind of data
 * held. The overloads build on small helpers for hex, base64, addresses, quoted strings and the
 * generic form, while SVCB parameters go through SvcParamText. Nothing here reports an error: a
 * value without a readable form is printed as "?", by number or as raw bytes.
 */
#include "platform/dns/text.h"

#include <arpa/inet.h>

#include <span>

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::dns {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string Base64(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Up to three bytes are packed into 24 bits and cut into four 6-bit indexes; missing bytes
    // count as zero and their places become '='. The single byte 0x4d gives v = 0x4d0000, indexes
    // 19 and 16, and so "TQ==".
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) v |= uint32_t{b[i + 1]} << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out.push_back(kBase64[v >> 18 & 63]);
    out.push_back(kBase64[v >> 12 & 63]);
    out.push_back(i + 1 < b.size() ? kBase64[v >> 6 & 63] : '=');
    out.push_back(i + 2 < b.size() ? kBase64[v & 63] : '=');
  }
  return out;
}

// inet_ntop is given no length, so bytes must point to 4 bytes for AF_INET and 16 for AF_INET6.
std::string Address(int family, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(family, bytes, buf, sizeof buf) ? buf : "?";
}

// A character string in quotes; '"' and '\' escaped, other bytes outside
// 0x20..0x7e as \DDD.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // char may be signed, and then bytes from 0x80 up would be negative in the comparisons and
    // divisions below.
    auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c > 0x7e) {
      out.push_back('\\');
      // Always three decimal digits, so that a digit following the escape is not taken as part of
      // it: byte 7 becomes \007 and byte 127 becomes \127.
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string Generic(std::span<const uint8_t> b) {
  // The number counts bytes, not hex digits. Empty data gives "\# 0" with nothing after it.
  std::string out = "\\# " + std::to_string(b.size());
  if (!b.empty()) out += " " + Hex(b);
  return out;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator goes before each part but the first, so an empty list gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string SvcKeyName(uint16_t key) {
  // Indexed by key number, so the order is fixed and a new name can only be added at the end, for
  // the next number. Key 7 is past the table and prints as "key7".
  static constexpr const char* kNames[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                           "ipv4hint",  "ech",  "ipv6hint"};
  return key < std::size(kNames) ? kNames[key] : "key" + std::to_string(key);
}

// Parameter values were checked for shape when read or before written.
std::string SvcParamText(const SVCParam& p) {
  std::string name = SvcKeyName(p.key);
  std::span<const uint8_t> v = p.value;
  // Reads the same bytes as v but keeps its own position, so v is still whole for the fallback.
  bytes::ByteReader r(v);
  std::vector<std::string> parts;
  uint16_t u16;
  std::span<const uint8_t> ip;
  switch (p.key) {
    case kSvcMandatory:
      while (r.ReadU16(u16)) parts.push_back(SvcKeyName(u16));
      return name + "=" + Joined(parts, ",");
    case kSvcAlpn:
      if (auto ids = ParseAlpn(v)) return name + "=" + Quoted(Joined(*ids, ","));
      break;
    case kSvcNoDefaultAlpn:
      return name;
    case kSvcPort:
      // The size test refuses longer values, which ReadU16 alone would accept. Bytes 0x01 0xbb
      // print as port=443.
      if (v.size() == 2 && r.ReadU16(u16)) return name + "=" + std::to_string(u16);
      break;
    case kSvcIPv4Hint:
      while (r.ReadBytes(4, ip)) parts.push_back(Address(AF_INET, ip.data()));
      return name + "=" + Joined(parts, ",");
    case kSvcIPv6Hint:
      while (r.ReadBytes(16, ip)) parts.push_back(Address(AF_INET6, ip.data()));
      return name + "=" + Joined(parts, ",");
    case kSvcEch:
      return name + "=" + Base64(v);
    default:
      break;
  }
  return name + "=" + Quoted(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// One overload for each kind of record data; std::visit does not compile if RData gains an
// alternative that no overload accepts.
struct DataText {
  std::string operator()(const AData& d) const { return Address(AF_INET, d.address.data()); }
  std::string operator()(const AAAAData& d) const { return Address(AF_INET6, d.address.data()); }
  std::string operator()(const CNAMEData& d) const { return d.target.ToString(); }
  std::string operator()(const NSData& d) const { return d.host.ToString(); }
  std::string operator()(const PTRData& d) const { return d.target.ToString(); }
  std::string operator()(const MXData& d) const {
    return std::to_string(d.preference) + " " + d.exchange.ToString();
  }
  std::string operator()(const TXTData& d) const {
    std::vector<std::string> parts;
    for (const std::string& s : d.strings) parts.push_back(Quoted(s));
    return Joined(parts, " ");
  }
  std::string operator()(const SRVData& d) const {
    return std::to_string(d.priority) + " " + std::to_string(d.weight) + " " +
           std::to_string(d.port) + " " + d.target.ToString();
  }
  std::string operator()(const SOAData& d) const {
    std::string out = d.ns.ToString() + " " + d.mbox.ToString();
    for (uint32_t v : {d.serial, d.refresh, d.retry, d.expire, d.minimum})
      out += " " + std::to_string(v);
    return out;
  }
  std::string operator()(const OPTData& d) const {
    // The options are put back into their wire layout, since the generic form shows raw bytes: a
    // 16-bit code and a 16-bit length, high byte first, then the data. Code 10 with 8 bytes of
    // data starts 000a0008 and adds 12 to the count.
    std::vector<uint8_t> raw;
    for (const EDNSOption& o : d.options) {
      raw.insert(raw.end(),
                 {static_cast<uint8_t>(o.code >> 8), static_cast<uint8_t>(o.code),
                  static_cast<uint8_t>(o.data.size() >> 8), static_cast<uint8_t>(o.data.size())});
      raw.insert(raw.end(), o.data.begin(), o.data.end());
    }
    return Generic(raw);
  }
  std::string operator()(const SVCBData& d) const {
    std::string out = std::to_string(d.priority) + " " + d.target.ToString();
    // Parameters are printed in the order they are stored, as in: 1 host.example.test. alpn="h2"
    // port=443
    for (const SVCParam& p : d.params) out += " " + SvcParamText(p);
    return out;
  }
  std::string operator()(const UnknownData& d) const { return Generic(d.data); }
};

}  // namespace

std::string DataToString(const RData& data) { return std::visit(DataText{}, data); }

std::string ToString(const Resource& r) {
  return r.header.name.ToString() + "\t" + std::to_string(r.header.ttl) + "\t" +
         ClassMnemonic(r.header.klass) + "\t" + TypeMnemonic(r.header.type) + "\t" +
         DataToString(r.data);
}

// A question has no TTL and no data, so there are three fields instead of five.
std::string ToString(const Question& q) {
  return q.name.ToString() + "\t" + ClassMnemonic(q.klass) + "\t" + TypeMnemonic(q.type);
}

}  // namespace tivane::platform::dns
