#include "platform/tls/hello_parser.h"

#include "platform/bytes/byte_reader.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

Error Bad(const std::string& what) { return Error(Code::kDecode, "client hello: " + what); }

bool ReadU16List(bytes::ByteReader& r, int prefix, std::vector<uint16_t>& out, bool allow_empty = false) {
  bytes::ByteReader list;
  bool ok = prefix == 1 ? r.ReadPrefixed8(list) : r.ReadPrefixed16(list);
  if (!ok || list.remaining() % 2 != 0 || (!allow_empty && list.Done())) return false;
  while (!list.Done()) {
    uint16_t v;
    list.ReadU16(v);
    out.push_back(v);
  }
  return true;
}

bool ReadStrings(bytes::ByteReader& r, std::vector<std::string>& out) {
  bytes::ByteReader list;
  if (!r.ReadPrefixed16(list)) return false;
  while (!list.Done()) {
    std::span<const uint8_t> s;
    if (!list.ReadPrefixed8(s) || s.empty()) return false;
    out.emplace_back(s.begin(), s.end());
  }
  return true;
}

bool DecodeExtension(uint16_t id, bytes::ByteReader r, ParsedClientHello& h) {
  switch (id) {
    case ext::kServerName: {
      bytes::ByteReader list;
      uint8_t type;
      std::span<const uint8_t> name;
      if (!r.ReadPrefixed16(list) || !list.ReadU8(type) || type != 0 || !list.ReadPrefixed16(name) ||
          name.empty() || !list.Done()) {
        return false;
      }
      h.server_name.assign(name.begin(), name.end());
      break;
    }
    case ext::kSupportedGroups:
      if (!ReadU16List(r, 2, h.supported_groups)) return false;
      break;
    case ext::kSignatureAlgorithms:
      if (!ReadU16List(r, 2, h.signature_algorithms)) return false;
      break;
    case ext::kSupportedVersions:
      if (!ReadU16List(r, 1, h.supported_versions)) return false;
      break;
    case ext::kCompressCertificate:
      if (!ReadU16List(r, 1, h.cert_compression)) return false;
      break;
    case ext::kDelegatedCredentials:
      if (!ReadU16List(r, 2, h.delegated_credentials)) return false;
      break;
    case ext::kKeyShare: {
      bytes::ByteReader list;
      if (!r.ReadPrefixed16(list)) return false;
      while (!list.Done()) {
        ParsedClientHello::Share s;
        if (!list.ReadU16(s.group) || !list.ReadPrefixed16(s.key) || s.key.empty()) return false;
        h.key_shares.push_back(s);
      }
      break;
    }
    case ext::kAlpn:
      if (!ReadStrings(r, h.alpn) || h.alpn.empty()) return false;
      break;
    case ext::kApplicationSettings:
    case ext::kApplicationSettingsOld:
      if (!ReadStrings(r, h.alps)) return false;
      break;
    case ext::kEcPointFormats: {
      std::span<const uint8_t> v;
      if (!r.ReadPrefixed8(v) || v.empty()) return false;
      h.ec_point_formats.assign(v.begin(), v.end());
      break;
    }
    case ext::kPskKeyExchangeModes: {
      std::span<const uint8_t> v;
      if (!r.ReadPrefixed8(v) || v.empty()) return false;
      h.psk_modes.assign(v.begin(), v.end());
      break;
    }
    case ext::kRecordSizeLimit: {
      uint16_t v;
      if (!r.ReadU16(v)) return false;
      h.record_size_limit = v;
      break;
    }
    case ext::kEncryptedClientHello: {
      ParsedClientHello::EchOuter e;
      uint8_t type;
      if (r.PeekU8(type) && type == 1) {  // the inner hello's mark
        h.ech_inner = true;
        return r.Skip(1) && r.Done();
      }
      if (!r.ReadU8(type) || type != 0 || !r.ReadU16(e.kdf) || !r.ReadU16(e.aead) || !r.ReadU8(e.config_id) ||
          !r.ReadPrefixed16(e.enc) || !r.ReadPrefixed16(e.payload) || e.payload.empty()) {
        return false;
      }
      h.ech = e;
      break;
    }
    case ext::kPadding: {
      h.padding_length = r.remaining();
      for (uint8_t b : r.Rest()) {
        if (b != 0) return false;
      }
      return true;
    }
    case ext::kRenegotiationInfo: {
      std::span<const uint8_t> v;
      if (!r.ReadPrefixed8(v)) return false;
      break;
    }
    case ext::kStatusRequest: {
      uint8_t type;
      std::span<const uint8_t> ids, exts;
      if (!r.ReadU8(type) || !r.ReadPrefixed16(ids) || !r.ReadPrefixed16(exts)) return false;
      break;
    }
    default:
      return true;  // contents not interpreted
  }
  return r.Done();
}

}  // namespace

bool ParsedClientHello::Has(uint16_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return true;
  }
  return false;
}

Result<ParsedClientHello> ParseClientHello(ByteSpan message) {
  bytes::ByteReader r(message);
  uint8_t type;
  bytes::ByteReader body;
  if (!r.ReadU8(type) || type != hs::kClientHello) return Bad("not a ClientHello");
  if (!r.ReadPrefixed24(body) || !r.Done()) return Bad("bad length");
  ParsedClientHello h;
  if (!body.ReadU16(h.legacy_version) || !body.ReadBytes(32, h.random) || !body.ReadPrefixed8(h.session_id) ||
      h.session_id.size() > 32) {
    return Bad("bad header");
  }
  if (!ReadU16List(body, 2, h.cipher_suites)) return Bad("bad cipher suites");
  std::span<const uint8_t> comp;
  if (!body.ReadPrefixed8(comp) || comp.empty()) return Bad("bad compression methods");
  h.compression_methods.assign(comp.begin(), comp.end());
  if (body.Done()) return h;  // no extensions at all
  bytes::ByteReader exts;
  if (!body.ReadPrefixed16(exts) || !body.Done()) return Bad("bad extensions block");
  while (!exts.Done()) {
    ParsedClientHello::Extension e;
    if (!exts.ReadU16(e.id) || !exts.ReadPrefixed16(e.body)) return Bad("truncated extension");
    if (h.Has(e.id)) return Bad("duplicate extension " + std::to_string(e.id));
    h.extensions.push_back(e);
    if (!DecodeExtension(e.id, bytes::ByteReader(e.body), h)) return Bad("malformed extension " + std::to_string(e.id));
  }
  return h;
}

}  // namespace tivane::platform::tls
