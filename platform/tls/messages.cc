#include "platform/tls/messages.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_reader.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

Error Bad(const char* msg, const std::string& what) {
  return Error(Code::kDecode, std::string(msg) + ": " + what);
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Walks an extension block; rejects duplicates.
template <typename F>
bool ForEachExtension(bytes::ByteReader block, std::vector<uint16_t>& ids, F&& f) {
  while (!block.Done()) {
    uint16_t id;
    bytes::ByteReader data;
    if (!block.ReadU16(id) || !block.ReadPrefixed16(data) || Contains(ids, id)) return false;
    ids.push_back(id);
    if (!f(id, data)) return false;
  }
  return true;
}

bool ReadAlpn(bytes::ByteReader& r, std::optional<std::string>& out) {
  bytes::ByteReader list;
  std::span<const uint8_t> name;
  if (!r.ReadPrefixed16(list) || !list.ReadPrefixed8(name) || name.empty() || !list.Done()) return false;
  out = std::string(name.begin(), name.end());
  return true;
}

}  // namespace

bool HasDowngradeSentinel(ByteSpan random) {
  static const uint8_t k12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  static const uint8_t k11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
  bytes::ByteReader r(random);
  ByteSpan tail;
  if (random.size() != 32 || !r.Skip(24) || !r.ReadBytes(8, tail)) return false;
  return std::equal(tail.begin(), tail.end(), k12) || std::equal(tail.begin(), tail.end(), k11);
}

Result<ServerHello> ParseServerHello(ByteSpan body) {
  const char* m = "server hello";
  bytes::ByteReader r(body);
  ServerHello sh;
  uint8_t compression;
  if (!r.ReadU16(sh.legacy_version) || !r.ReadBytes(32, sh.random) || !r.ReadPrefixed8(sh.session_id) ||
      sh.session_id.size() > 32 || !r.ReadU16(sh.cipher_suite) || !r.ReadU8(compression)) {
    return Bad(m, "truncated");
  }
  if (compression != 0) return Error(Code::kIllegalParameter, "server hello: compression method " + std::to_string(compression));
  sh.retry_request = std::memcmp(sh.random.data(), kRetryRandom, 32) == 0;
  if (r.Done()) return sh;
  bytes::ByteReader exts;
  if (!r.ReadPrefixed16(exts) || !r.Done()) return Bad(m, "bad extensions block");
  bool ok = ForEachExtension(exts, sh.extension_ids, [&](uint16_t id, bytes::ByteReader d) {
    switch (id) {
      case ext::kSupportedVersions: {
        uint16_t v;
        if (!d.ReadU16(v)) return false;
        sh.selected_version = v;
        break;
      }
      case ext::kKeyShare: {
        uint16_t g;
        if (!d.ReadU16(g)) return false;
        sh.key_share_group = g;
        if (!sh.retry_request && (!d.ReadPrefixed16(sh.key_share) || sh.key_share.empty())) return false;
        break;
      }
      case ext::kCookie:
        if (!d.ReadPrefixed16(sh.cookie) || sh.cookie.empty()) return false;
        break;
      case ext::kExtendedMasterSecret:
        sh.extended_master_secret = true;
        break;
      case ext::kRenegotiationInfo: {
        std::span<const uint8_t> v;
        if (!d.ReadPrefixed8(v) || !v.empty()) return false;
        sh.renegotiation_info = true;
        break;
      }
      case ext::kAlpn:
        if (!ReadAlpn(d, sh.alpn)) return false;
        break;
      default:
        return true;  // checked against what we offered by the handshake
    }
    return d.Done();
  });
  if (!ok) return Bad(m, "malformed extension");
  return sh;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(ByteSpan body) {
  const char* m = "encrypted extensions";
  bytes::ByteReader r(body);
  bytes::ByteReader exts;
  if (!r.ReadPrefixed16(exts) || !r.Done()) return Bad(m, "bad length");
  EncryptedExtensions ee;
  bool ok = ForEachExtension(exts, ee.extension_ids, [&](uint16_t id, bytes::ByteReader d) {
    switch (id) {
      case ext::kAlpn:
        if (!ReadAlpn(d, ee.alpn)) return false;
        break;
      case ext::kRecordSizeLimit: {
        uint16_t v;
        if (!d.ReadU16(v) || v < 64) return false;
        ee.record_size_limit = v;
        break;
      }
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsOld:
        ee.alps_codepoint = id;
        return true;  // the server's settings: opaque to us
      case ext::kQuicTransportParameters:
        ee.quic_transport_parameters = d.Rest();
        return true;
      case ext::kEncryptedClientHello:
        ee.ech_retry_configs.emplace(d.Rest().begin(), d.Rest().end());
        return true;
      case ext::kServerName:
      case ext::kEarlyData:
        break;  // must be empty
      default:
        return true;
    }
    return d.Done();
  });
  if (!ok) return Bad(m, "malformed extension");
  return ee;
}

Bytes ParseCertificateStatus(ByteSpan body) {
  bytes::ByteReader r(body);
  uint8_t type = 0;
  uint32_t len = 0;
  ByteSpan ocsp;
  // status_type ocsp (1), then the DER response with a 3-byte length.
  if (!r.ReadU8(type) || type != 1 || !r.ReadU24(len) || len == 0 || !r.ReadBytes(len, ocsp) ||
      !r.Done())
    return {};
  return Bytes(ocsp.begin(), ocsp.end());
}

Staples ParseEntryStaples(ByteSpan extensions) {
  Staples out;
  bytes::ByteReader r(extensions);
  while (!r.Done()) {
    uint16_t type = 0, len = 0;
    ByteSpan data;
    if (!r.ReadU16(type) || !r.ReadU16(len) || !r.ReadBytes(len, data)) break;
    if (type == ext::kStatusRequest) {
      out.ocsp_response = ParseCertificateStatus(data);
    } else if (type == ext::kSct) {
      bytes::ByteReader list(data);
      uint16_t total = 0;
      ByteSpan all;
      if (!list.ReadU16(total) || !list.ReadBytes(total, all) || !list.Done()) continue;
      bytes::ByteReader items(all);
      std::vector<Bytes> scts;
      while (!items.Done()) {
        uint16_t n = 0;
        ByteSpan sct;
        if (!items.ReadU16(n) || n == 0 || !items.ReadBytes(n, sct)) {
          scts.clear();
          break;
        }
        scts.emplace_back(sct.begin(), sct.end());
      }
      out.signed_certificate_timestamps = std::move(scts);
    }
  }
  return out;
}

Result<CertificateMessage> ParseCertificate(ByteSpan body, bool tls13) {
  const char* m = "certificate";
  bytes::ByteReader r(body);
  CertificateMessage c;
  if (tls13 && !r.ReadPrefixed8(c.request_context)) return Bad(m, "truncated");
  bytes::ByteReader list;
  if (!r.ReadPrefixed24(list) || !r.Done()) return Bad(m, "bad length");
  while (!list.Done()) {
    CertificateEntry e;
    if (!list.ReadPrefixed24(e.der) || e.der.empty()) return Bad(m, "bad entry");
    if (tls13 && !list.ReadPrefixed16(e.extensions)) return Bad(m, "bad entry extensions");
    if (c.entries.size() == kMaxCertificateChainLength) {
      return Error(Code::kBadCertificate, "certificate chain longer than " + std::to_string(kMaxCertificateChainLength));
    }
    c.entries.push_back(e);
  }
  return c;
}

Result<CompressedCertificate> ParseCompressedCertificate(ByteSpan body) {
  bytes::ByteReader r(body);
  CompressedCertificate c;
  if (!r.ReadU16(c.algorithm) || !r.ReadU24(c.uncompressed_length) || !r.ReadPrefixed24(c.compressed) ||
      c.compressed.empty() || !r.Done()) {
    return Bad("compressed certificate", "bad length");
  }
  return c;
}

namespace {

bool ReadSchemes(bytes::ByteReader& r, std::vector<uint16_t>& out) {
  bytes::ByteReader list;
  if (!r.ReadPrefixed16(list) || list.Done() || list.remaining() % 2 != 0) return false;
  while (!list.Done()) {
    uint16_t scheme;
    if (!list.ReadU16(scheme)) return false;
    out.push_back(scheme);
  }
  return true;
}

// A list of DER names, each with a 2-byte length; none may be empty.
bool ReadNames(bytes::ByteReader& r, std::vector<ByteSpan>& out) {
  bytes::ByteReader list;
  if (!r.ReadPrefixed16(list)) return false;
  while (!list.Done()) {
    ByteSpan name;
    if (!list.ReadPrefixed16(name) || name.empty()) return false;
    out.push_back(name);
  }
  return true;
}

}  // namespace

Result<CertificateRequest> ParseCertificateRequest13(ByteSpan body) {
  const char* m = "certificate request";
  bytes::ByteReader r(body);
  CertificateRequest cr;
  bytes::ByteReader exts;
  if (!r.ReadPrefixed8(cr.context) || !r.ReadPrefixed16(exts) || !r.Done()) return Bad(m, "bad length");
  bool ok = ForEachExtension(exts, cr.extension_ids, [&](uint16_t id, bytes::ByteReader data) {
    if (id == ext::kSignatureAlgorithms) return ReadSchemes(data, cr.signature_schemes) && data.Done();
    if (id == ext::kCertificateAuthorities) {
      return ReadNames(data, cr.certificate_authorities) && !cr.certificate_authorities.empty() && data.Done();
    }
    return true;
  });
  if (!ok) return Bad(m, "malformed extension");
  if (cr.signature_schemes.empty()) return Bad(m, "no signature_algorithms");
  return cr;
}

Result<CertificateRequest> ParseCertificateRequest12(ByteSpan body) {
  const char* m = "certificate request";
  bytes::ByteReader r(body);
  CertificateRequest cr;
  if (!r.ReadPrefixed8(cr.certificate_types) || cr.certificate_types.empty()) return Bad(m, "no certificate types");
  if (!ReadSchemes(r, cr.signature_schemes)) return Bad(m, "bad signature algorithms");
  if (!ReadNames(r, cr.certificate_authorities)) return Bad(m, "bad distinguished names");
  if (!r.Done()) return Bad(m, "trailing bytes");
  return cr;
}

Result<CertificateVerify> ParseCertificateVerify(ByteSpan body) {
  bytes::ByteReader r(body);
  CertificateVerify cv;
  if (!r.ReadU16(cv.scheme) || !r.ReadPrefixed16(cv.signature) || cv.signature.empty() || !r.Done()) {
    return Bad("certificate verify", "bad length");
  }
  return cv;
}

Result<ByteSpan> ParseFinished(ByteSpan body, size_t verify_length) {
  if (body.size() != verify_length) return Bad("finished", "wrong length");
  return body;
}

Result<NewSessionTicket> ParseNewSessionTicket(ByteSpan body) {
  bytes::ByteReader r(body);
  NewSessionTicket t;
  std::span<const uint8_t> nonce, ticket;
  bytes::ByteReader exts;
  if (!r.ReadU32(t.lifetime) || !r.ReadU32(t.age_add) || !r.ReadPrefixed8(nonce) || !r.ReadPrefixed16(ticket) ||
      ticket.empty() || !r.ReadPrefixed16(exts) || !r.Done()) {
    return Bad("new session ticket", "bad length");
  }
  std::vector<uint16_t> ids;
  if (!ForEachExtension(exts, ids, [](uint16_t, bytes::ByteReader) { return true; })) {
    return Bad("new session ticket", "malformed extension");
  }
  if (t.lifetime > 604800) return Error(Code::kIllegalParameter, "ticket lifetime over seven days");
  t.nonce.assign(nonce.begin(), nonce.end());
  t.ticket.assign(ticket.begin(), ticket.end());
  return t;
}

Result<bool> ParseKeyUpdate(ByteSpan body) {
  bytes::ByteReader r(body);
  uint8_t v;
  if (!r.ReadU8(v) || !r.Done()) return Bad("key update", "bad length");
  if (v > 1) return Error(Code::kIllegalParameter, "key update value " + std::to_string(v));
  return v == 1;
}

Result<ServerKeyExchange12> ParseServerKeyExchange12(ByteSpan body) {
  const char* m = "server key exchange";
  bytes::ByteReader r(body);
  ServerKeyExchange12 ske;
  uint8_t curve_type;
  if (!r.ReadU8(curve_type) || !r.ReadU16(ske.group) || !r.ReadPrefixed8(ske.public_key) ||
      ske.public_key.empty()) {
    return Bad(m, "truncated");
  }
  if (curve_type != 3) return Error(Code::kIllegalParameter, "server key exchange: not a named curve");
  ske.params = body.first(body.size() - r.remaining());
  if (!r.ReadU16(ske.scheme) || !r.ReadPrefixed16(ske.signature) || ske.signature.empty() || !r.Done()) {
    return Bad(m, "bad signature");
  }
  return ske;
}

Result<NewSessionTicket12> ParseNewSessionTicket12(ByteSpan body) {
  bytes::ByteReader r(body);
  NewSessionTicket12 t;
  std::span<const uint8_t> ticket;
  if (!r.ReadU32(t.lifetime) || !r.ReadPrefixed16(ticket) || !r.Done()) {
    return Bad("new session ticket", "bad length");
  }
  t.ticket.assign(ticket.begin(), ticket.end());
  return t;
}

}  // namespace tivane::platform::tls
