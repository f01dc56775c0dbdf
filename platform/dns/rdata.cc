/*
 * Decodes record data into the typed kinds of RData and encodes it again. ReadData picks a reader
 * by record type, and that reader must use up the whole span it is given. WriteData goes the other
 * way: it first checks that the kind held fits the type, then lets DataWriter write the fields in
 * wire order. CheckSvcParams is applied on both paths, so service parameters that could not be
 * read are not written either.
 */
#include "platform/dns/rdata.h"

#include <initializer_list>
#include <string>

#include "platform/bytes/byte_reader.h"
#include "platform/dns/rdata_codec.h"

namespace tivane::platform::dns {

// The pointer refers into params and is good only until that vector changes. Data that passed
// CheckSvcParams has no repeated keys, so the first match is the only one.
const SVCParam* SVCBData::Find(uint16_t key) const {
  for (const SVCParam& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// A present but empty parameter gives an empty span, an absent one nullopt. The span views the
// stored value and copies nothing.
std::optional<std::span<const uint8_t>> SVCBData::Ech() const {
  const SVCParam* p = Find(kSvcEch);
  if (!p) return std::nullopt;
  return std::span<const uint8_t>(p->value);
}

bool DataFitsType(const RData& data, Type type) {
  switch (type) {
    case Type::kA:
      return std::holds_alternative<AData>(data);
    case Type::kAAAA:
      return std::holds_alternative<AAAAData>(data);
    case Type::kCNAME:
      return std::holds_alternative<CNAMEData>(data);
    case Type::kNS:
      return std::holds_alternative<NSData>(data);
    case Type::kPTR:
      return std::holds_alternative<PTRData>(data);
    case Type::kMX:
      return std::holds_alternative<MXData>(data);
    case Type::kTXT:
      return std::holds_alternative<TXTData>(data);
    case Type::kSRV:
      return std::holds_alternative<SRVData>(data);
    case Type::kSOA:
      return std::holds_alternative<SOAData>(data);
    case Type::kOPT:
      return std::holds_alternative<OPTData>(data);
    case Type::kSVCB:
    case Type::kHTTPS:
      return std::holds_alternative<SVCBData>(data);
    default:
      // UnknownData fits only types without a case above; raw bytes under kA, for example, are
      // refused. A new type needs its case here as well as in ReadData, or its typed data cannot
      // be written.
      return std::holds_alternative<UnknownData>(data);
  }
}

// The value is a run of identifiers, each behind a one-byte length: 2 h 2 gives "h2". An empty
// identifier, a length that runs past the end and a value with no identifiers are all errors.
Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> value) {
  std::vector<std::string> out;
  bytes::ByteReader r(value);
  while (!r.Done()) {
    std::span<const uint8_t> id;
    if (!r.ReadPrefixed8(id) || id.empty()) return Error(Errc::kBadRData, "alpn identifier");
    out.emplace_back(reinterpret_cast<const char*>(id.data()), id.size());
  }
  if (out.empty()) return Error(Errc::kBadRData, "empty alpn");
  return out;
}

namespace wire {
namespace {

template <class T>
Result<RData> Done(Reader& r, T data, Type type) {
  // Fields that parse well but leave bytes over mean the record's length and content disagree, so
  // the whole record is refused.
  if (r.remaining() != 0) {
    return Error(Errc::kTrailingData, std::to_string(r.remaining()) + " bytes after the " +
                                          TypeMnemonic(type) + " data at offset " +
                                          std::to_string(r.offset()));
  }
  return RData(std::move(data));
}

Status ReadNameInto(Reader& r, Name& out) {
  Result<Name> n = r.ReadName();
  if (!n) return n.err();
  out = std::move(*n);
  return {};
}

template <class T>
Result<RData> ReadAddress(Reader& r, Type type) {
  T d;
  // The length must match exactly, 4 bytes for AData and 16 for AAAAData, so no check for trailing
  // bytes is needed after the copy.
  if (r.remaining() != d.address.size()) {
    return Error(Errc::kBadRData, TypeMnemonic(type) + " data of " + std::to_string(r.remaining()) +
                                      " bytes at offset " + std::to_string(r.offset()));
  }
  std::span<const uint8_t> b;
  if (Status s = r.Bytes(d.address.size(), b); !s) return s.err();
  std::copy(b.begin(), b.end(), d.address.begin());
  return RData(d);
}

Result<RData> ReadTXT(Reader& r) {
  TXTData d;
  // The strings have no count; they run to the end of the data. A length byte larger than what is
  // left makes the read of its bytes fail.
  while (r.remaining() > 0) {
    uint8_t len;
    std::span<const uint8_t> b;
    if (Status s = r.U8(len); !s) return s.err();
    if (Status s = r.Bytes(len, b); !s) return s.err();
    d.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return RData(std::move(d));
}

Result<RData> ReadSOA(Reader& r) {
  SOAData d;
  if (Status s = ReadNameInto(r, d.ns); !s) return s.err();
  if (Status s = ReadNameInto(r, d.mbox); !s) return s.err();
  // The order of this list is the wire order of the five fields, and must match the list in
  // DataWriter.
  for (uint32_t* f : {&d.serial, &d.refresh, &d.retry, &d.expire, &d.minimum}) {
    if (Status s = r.U32(*f); !s) return s.err();
  }
  return Done(r, std::move(d), Type::kSOA);
}

Result<RData> ReadOPT(Reader& r) {
  OPTData d;
  // Each option is a 16-bit code, a 16-bit length and that many bytes. An option with 8 bytes of
  // data takes 12, and the loop ends only when the last one stops exactly at the end of the data.
  while (r.remaining() > 0) {
    EDNSOption o;
    uint16_t len;
    std::span<const uint8_t> b;
    if (Status s = r.U16(o.code); !s) return s.err();
    if (Status s = r.U16(len); !s) return s.err();
    if (Status s = r.Bytes(len, b); !s) return s.err();
    o.data.assign(b.begin(), b.end());
    d.options.push_back(std::move(o));
  }
  return RData(std::move(d));
}

Result<RData> ReadSVCB(Reader& r, Type type) {
  SVCBData d;
  if (Status s = r.U16(d.priority); !s) return s.err();
  if (Status s = ReadNameInto(r, d.target); !s) return s.err();
  while (r.remaining() > 0) {
    SVCParam p;
    uint16_t len;
    std::span<const uint8_t> b;
    if (Status s = r.U16(p.key); !s) return s.err();
    if (Status s = r.U16(len); !s) return s.err();
    if (Status s = r.Bytes(len, b); !s) return s.err();
    p.value.assign(b.begin(), b.end());
    d.params.push_back(std::move(p));
  }
  // Checked once all parameters are in, because the key order is a rule about neighbours.
  if (Status s = CheckSvcParams(d.params); !s) return s.err();
  return Done(r, std::move(d), type);
}

// A kind whose data is 16-bit fields followed by one name.
template <class T>
Result<RData> ReadNamed(Reader& r, Type type, std::initializer_list<uint16_t T::*> fields,
                        Name T::*name) {
  T d;
  // Fields are read in the order the caller lists them, so that list must follow the wire layout.
  // For SRV it is priority, weight, port and then the target; an empty list leaves just the name.
  for (uint16_t T::*f : fields) {
    if (Status s = r.U16(d.*f); !s) return s.err();
  }
  if (Status s = ReadNameInto(r, d.*name); !s) return s.err();
  return Done(r, std::move(d), type);
}

}  // namespace

// The reader is taken by value, so the caller's own copy does not advance, whatever happens here.
Result<RData> ReadData(Type type, Reader r) {
  switch (type) {
    case Type::kA:
      return ReadAddress<AData>(r, type);
    case Type::kAAAA:
      return ReadAddress<AAAAData>(r, type);
    case Type::kCNAME:
      return ReadNamed<CNAMEData>(r, type, {}, &CNAMEData::target);
    case Type::kNS:
      return ReadNamed<NSData>(r, type, {}, &NSData::host);
    case Type::kPTR:
      return ReadNamed<PTRData>(r, type, {}, &PTRData::target);
    case Type::kMX:
      return ReadNamed<MXData>(r, type, {&MXData::preference}, &MXData::exchange);
    case Type::kSRV:
      return ReadNamed<SRVData>(r, type, {&SRVData::priority, &SRVData::weight, &SRVData::port},
                                &SRVData::target);
    case Type::kTXT:
      return ReadTXT(r);
    case Type::kSOA:
      return ReadSOA(r);
    case Type::kOPT:
      return ReadOPT(r);
    case Type::kSVCB:
    case Type::kHTTPS:
      return ReadSVCB(r, type);
    default: {
      std::span<const uint8_t> b;
      // Taking all that remains keeps a type without a reader of its own byte for byte, so it can
      // be written back unchanged.
      if (Status s = r.Bytes(r.remaining(), b); !s) return s.err();
      return RData(UnknownData{{b.begin(), b.end()}});
    }
  }
}

Status CheckSvcParams(const std::vector<SVCParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const SVCParam& p = params[i];
    // Using <= also rules out duplicates: keys 1, 3, 3 fail at the third entry.
    if (i > 0 && p.key <= params[i - 1].key)
      return Error(Errc::kBadRData, "parameter keys out of order");
    size_t n = p.value.size();
    bool ok = true;
    switch (p.key) {
      case kSvcMandatory:
        // The value is a list of 16-bit keys, so its size must be even and not zero. Whether the
        // listed keys are present is not checked here.
        ok = n > 0 && n % 2 == 0;
        break;
      case kSvcAlpn:
        ok = ParseAlpn(p.value).ok();
        break;
      case kSvcNoDefaultAlpn:
        // This key is a bare flag: its presence is the whole message, so it must carry no value.
        ok = n == 0;
        break;
      case kSvcPort:
        ok = n == 2;
        break;
      case kSvcIPv4Hint:
        // One or more whole IPv4 addresses: 8 bytes are two of them, 6 bytes are refused. The IPv6
        // case does the same in steps of 16.
        ok = n > 0 && n % 4 == 0;
        break;
      case kSvcIPv6Hint:
        ok = n > 0 && n % 16 == 0;
        break;
      // kSvcEch and keys without a case pass with whatever value they hold; only their place in
      // the key order is checked.
      default:
        break;
    }
    if (!ok) return Error(Errc::kBadRData, "value of parameter key" + std::to_string(p.key));
  }
  return {};
}

namespace {

// Visitor with one overload for each kind in RData; a kind added to the variant without one here
// does not compile. Fields go to w as they are reached, so an error halfway comes after the
// earlier fields were written, and nothing here takes them back.
struct DataWriter {
  Writer& w;
  Type type;

  Status operator()(const AData& d) { return w.Bytes(d.address); }
  Status operator()(const AAAAData& d) { return w.Bytes(d.address); }
  // The true argument allows the name to be compressed, as the DNS standards permit for these
  // older types.
  Status operator()(const CNAMEData& d) { return w.WriteName(d.target, true); }
  Status operator()(const NSData& d) { return w.WriteName(d.host, true); }
  Status operator()(const PTRData& d) { return w.WriteName(d.target, true); }
  Status operator()(const MXData& d) {
    if (Status s = w.U16(d.preference); !s) return s;
    return w.WriteName(d.exchange, true);
  }
  Status operator()(const TXTData& d) {
    for (const std::string& str : d.strings) {
      // The length goes out as one byte; without this check a string of 256 bytes would be written
      // with length 0.
      if (str.size() > 255)
        return Error(Errc::kBadRData, "TXT string of " + std::to_string(str.size()) + " bytes");
      if (Status s = w.U8(static_cast<uint8_t>(str.size())); !s) return s;
      if (Status s = w.Bytes({reinterpret_cast<const uint8_t*>(str.data()), str.size()}); !s)
        return s;
    }
    return {};
  }
  // RFC 2782 and RFC 9460: these targets are never compressed.
  Status operator()(const SRVData& d) {
    for (uint16_t v : {d.priority, d.weight, d.port}) {
      if (Status s = w.U16(v); !s) return s;
    }
    return w.WriteName(d.target, false);
  }
  Status operator()(const SOAData& d) {
    if (Status s = w.WriteName(d.ns, true); !s) return s;
    if (Status s = w.WriteName(d.mbox, true); !s) return s;
    for (uint32_t v : {d.serial, d.refresh, d.retry, d.expire, d.minimum}) {
      if (Status s = w.U32(v); !s) return s;
    }
    return {};
  }
  Status operator()(const OPTData& d) {
    for (const EDNSOption& o : d.options) {
      // The same holds for the 16-bit length: 65536 would turn into 0 and the data would then be
      // read as further options.
      if (o.data.size() > 0xffff) return Error(Errc::kTooLarge, "EDNS option over 65535 bytes");
      if (Status s = w.U16(o.code); !s) return s;
      if (Status s = w.U16(static_cast<uint16_t>(o.data.size())); !s) return s;
      if (Status s = w.Bytes(o.data); !s) return s;
    }
    return {};
  }
  Status operator()(const SVCBData& d) {
    // Comes before the first write, so parameters that are out of order or misshapen put nothing
    // into w.
    if (Status s = CheckSvcParams(d.params); !s) return s;
    if (Status s = w.U16(d.priority); !s) return s;
    if (Status s = w.WriteName(d.target, false); !s) return s;
    for (const SVCParam& p : d.params) {
      if (p.value.size() > 0xffff)
        return Error(Errc::kTooLarge, "service parameter over 65535 bytes");
      if (Status s = w.U16(p.key); !s) return s;
      if (Status s = w.U16(static_cast<uint16_t>(p.value.size())); !s) return s;
      if (Status s = w.Bytes(p.value); !s) return s;
    }
    return {};
  }
  Status operator()(const UnknownData& d) { return w.Bytes(d.data); }
};

}  // namespace

Status WriteData(const RData& data, Type type, Writer& w) {
  // std::visit goes by the kind held and not by type; without this test an MXData could be written
  // as the data of an A record.
  if (!DataFitsType(data, type)) {
    return Error(Errc::kBadRData, "data of another kind under " + TypeName(type));
  }
  return std::visit(DataWriter{w, type}, data);
}

}  // namespace wire
}  // namespace tivane::platform::dns
