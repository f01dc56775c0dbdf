#include "platform/tls/client_hello.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

enum GreaseSlot : size_t { kCipherSlot, kGroupSlot, kExt1Slot, kExt2Slot, kVersionSlot, kTicketSlot, kEchSlot };

uint32_t RandomBelow(const RandomSource& rnd, uint32_t n) {
  uint8_t b[4];
  rnd(b);
  uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return n == 0 ? 0 : v % n;
}

bool Shuffled(uint16_t id) {
  return id != kGrease && id != ext::kPadding && id != ext::kPreSharedKey;
}

void WriteU16List(bytes::ByteWriter& w, int prefix, const std::vector<uint16_t>& v, uint16_t grease) {
  w.Prefixed(prefix, [&] {
    for (uint16_t x : v) w.U16(x == kGrease ? grease : x);
  });
}

void WriteStrings(bytes::ByteWriter& w, const std::vector<std::string>& v) {
  w.Prefixed(2, [&] {
    for (const auto& s : v) w.Prefixed(1, [&] { w.Text(s); });
  });
}

}  // namespace

bool IsIpLiteral(const std::string& name) {
  std::string n = name;
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  uint8_t buf[16];
  return inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
}

std::span<const uint8_t> ClientHello::random() const {
  return std::span<const uint8_t>(raw_).subspan(kRandomOffset, 32);
}

std::span<const uint8_t> ClientHello::session_id() const {
  return std::span<const uint8_t>(raw_).subspan(kSessionIdOffset, raw_[kSessionIdOffset - 1]);
}

void ClientHello::SetRandom(std::span<const uint8_t, 32> r) {
  std::memcpy(raw_.data() + kRandomOffset, r.data(), r.size());
}

Status ClientHello::SetSessionId(std::span<const uint8_t> id) {
  if (id.size() != raw_[kSessionIdOffset - 1]) {
    return Error(Code::kConfig, "session id must keep its length of " + std::to_string(raw_[kSessionIdOffset - 1]));
  }
  std::memcpy(raw_.data() + kSessionIdOffset, id.data(), id.size());
  return Ok();
}

const KeyShare* ClientHello::FindShare(uint16_t group) const {
  for (const auto& s : shares_) {
    if (s.group() == group) return &s;
  }
  return nullptr;
}

std::optional<std::array<uint8_t, 32>> ClientHello::X25519PrivateKey() const {
  const KeyShare* s = FindShare(group::kX25519);
  return s ? s->X25519PrivateKey() : std::nullopt;
}

std::optional<std::array<uint8_t, 32>> ClientHello::HybridX25519PrivateKey() const {
  const KeyShare* s = FindShare(group::kX25519MlKem768);
  return s ? s->X25519PrivateKey() : std::nullopt;
}

void ClientHello::WriteExtension(uint16_t id, size_t grease_n, const Retry* retry, Bytes& out) const {
  bytes::ByteWriter w(out);
  auto header = [&](uint16_t code) { w.U16(code); };
  switch (id) {
    case kGrease:
      header(grease_[grease_n == 0 ? kExt1Slot : kExt2Slot]);
      w.Prefixed(2, [&] {
        if (grease_n != 0) w.U8(0);
      });
      return;
    case ext::kServerName:
      if (sni_.empty()) return;
      header(id);
      w.Prefixed(2, [&] {
        w.Prefixed(2, [&] {
          w.U8(0);
          w.Prefixed(2, [&] { w.Text(sni_); });
        });
      });
      return;
    case ext::kAlpn:
      if (alpn_.empty()) return;
      header(id);
      w.Prefixed(2, [&] { WriteStrings(w, alpn_); });
      return;
    case ext::kCookie:
      return;  // only in a retry, written after key_share
    case ext::kPreSharedKey:
      return;  // needs a session to resume; without one a browser sends none
    case ext::kQuicTransportParameters:
      if (quic_transport_parameters_.empty()) return;
      header(id);
      w.Prefixed(2, [&] { w.Bytes(quic_transport_parameters_); });
      return;
    default:
      break;
  }
  header(id);
  w.Prefixed(2, [&] {
    switch (id) {
      case ext::kRenegotiationInfo: w.U8(0); break;
      case ext::kSupportedGroups: WriteU16List(w, 2, spec_.supported_groups, grease_[kGroupSlot]); break;
      case ext::kEcPointFormats: w.Prefixed(1, [&] { w.Bytes(spec_.ec_point_formats); }); break;
      case ext::kStatusRequest:
        w.U8(1);  // OCSP, no responder ids, no extensions
        w.U16(0);
        w.U16(0);
        break;
      case ext::kSignatureAlgorithms: WriteU16List(w, 2, spec_.signature_algorithms, 0); break;
      case ext::kKeyShare:
        w.Prefixed(2, [&] {
          if (retry != nullptr) {
            w.U16(retry->group);
            w.Prefixed(2, [&] { w.Bytes(retry->share->public_key()); });
            return;
          }
          for (uint16_t g : spec_.key_shares) {
            if (g == kGrease) {
              w.U16(grease_[kGroupSlot]);
              w.Prefixed(2, [&] { w.U8(0); });
            } else {
              w.U16(g);
              w.Prefixed(2, [&] { w.Bytes(FindShare(g)->public_key()); });
            }
          }
        });
        break;
      case ext::kPskKeyExchangeModes: w.Prefixed(1, [&] { w.Bytes(spec_.psk_modes); }); break;
      case ext::kSupportedVersions: WriteU16List(w, 1, spec_.supported_versions, grease_[kVersionSlot]); break;
      case ext::kCompressCertificate: WriteU16List(w, 1, spec_.cert_compression, 0); break;
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsOld: WriteStrings(w, spec_.alps); break;
      case ext::kEncryptedClientHello: w.Bytes(ech_grease_); break;
      case ext::kDelegatedCredentials: WriteU16List(w, 2, spec_.delegated_credentials, 0); break;
      case ext::kRecordSizeLimit: w.U16(spec_.record_size_limit); break;
      default: break;  // extended_master_secret, session_ticket, SCT, ...: empty
    }
  });
  if (id == ext::kKeyShare && retry != nullptr && !retry->cookie.empty()) {
    w.U16(ext::kCookie);
    w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Bytes(retry->cookie); }); });
  }
}

Result<Bytes> ClientHello::Encode(const Retry* retry) const {
  Bytes body;
  bytes::ByteWriter w(body);
  w.U16(spec_.legacy_version);
  if (raw_.empty()) return Error(Code::kInternal, "hello not built");
  w.Bytes(random());
  w.Prefixed(1, [&] { w.Bytes(session_id()); });
  WriteU16List(w, 2, spec_.cipher_suites, grease_[kCipherSlot]);
  w.Prefixed(1, [&] { w.Bytes(spec_.compression_methods); });
  size_t ext_mark = w.Open(2);
  size_t grease_n = 0;
  std::optional<size_t> padding_at;
  for (uint16_t id : order_) {
    if (id == ext::kPadding) {
      if (retry == nullptr) padding_at = body.size();
      continue;
    }
    WriteExtension(id, id == kGrease ? grease_n++ : 0, retry, body);
  }
  if (padding_at) {
    size_t unpadded = 4 + body.size();
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t len = 0x200 - unpadded;
      len = len >= 5 ? len - 4 : 1;
      Bytes pad;
      bytes::ByteWriter pw(pad);
      pw.U16(ext::kPadding);
      pw.Prefixed(2, [&] { pw.Zeros(len); });
      body.insert(body.begin() + static_cast<std::ptrdiff_t>(*padding_at), pad.begin(), pad.end());
    }
  }
  w.Close(ext_mark);
  if (body.size() >= (1u << 24)) return Error(Code::kConfig, "hello too long");
  Bytes msg;
  bytes::ByteWriter m(msg);
  m.U8(hs::kClientHello);
  m.Prefixed(3, [&] { m.Bytes(body); });
  return msg;
}

Result<Bytes> ClientHello::BuildRetry(uint16_t group, ByteSpan cookie, std::optional<KeyShare>& new_share) const {
  auto share = NewShare(group);
  if (!share.ok()) return share.err();
  new_share = std::move(*share);
  Retry r{group, cookie, &*new_share};
  return Encode(&r);
}

Result<KeyShare> ClientHello::NewShare(uint16_t group) const { return KeyShare::Generate(group, random_); }

// The X25519 part a new share of `g` takes over when the preset's browser
// uses one X25519 key for the hybrid and the plain share.
static const KeyShare* X25519ToShare(const HelloSpec& spec, const std::vector<KeyShare>& made, uint16_t g) {
  if (!spec.hybrid_shares_x25519 || (g != group::kX25519 && g != group::kX25519MlKem768)) return nullptr;
  for (const KeyShare& s : made) {
    if (s.group() != g && (s.group() == group::kX25519 || s.group() == group::kX25519MlKem768)) return &s;
  }
  return nullptr;
}

Result<ClientHello> BuildClientHello(const HelloSpec& spec, const HelloOptions& options) {
  if (spec.session_id_length > 32) return Error(Code::kConfig, "session id longer than 32 bytes");
  ClientHello h;
  h.spec_ = spec;
  // One source for the hello and, later, its retry and TLS 1.2 shares, so
  // that a stateful source never repeats itself.
  h.random_ = options.random ? options.random : RandomSource(SystemRandom);
  const RandomSource& rnd = h.random_;
  uint8_t seed[7];
  rnd(seed);
  for (size_t i = 0; i < 7; ++i) {
    uint16_t v = static_cast<uint16_t>((seed[i] & 0xf0) | 0x0a);
    h.grease_[i] = static_cast<uint16_t>(v << 8 | v);
  }
  if (h.grease_[kExt1Slot] == h.grease_[kExt2Slot]) h.grease_[kExt2Slot] ^= 0x1010;
  if (!options.server_name.empty() && !IsIpLiteral(options.server_name)) h.sni_ = options.server_name;
  h.alpn_ = options.alpn ? *options.alpn : spec.alpn;
  h.quic_transport_parameters_ = options.quic_transport_parameters;
  for (uint16_t g : spec.key_shares) {
    if (g == kGrease || h.FindShare(g) != nullptr) continue;
    auto share = KeyShare::Generate(g, rnd, X25519ToShare(spec, h.shares_, g));
    if (!share.ok()) return share.err();
    h.shares_.push_back(std::move(*share));
  }
  h.order_ = spec.extensions;
  if (spec.order == ExtensionOrder::kChromium) {
    std::vector<size_t> slots;
    for (size_t i = 0; i < h.order_.size(); ++i) {
      if (Shuffled(h.order_[i])) slots.push_back(i);
    }
    for (size_t i = slots.size(); i > 1; --i) {
      size_t j = RandomBelow(rnd, static_cast<uint32_t>(i));
      std::swap(h.order_[slots[i - 1]], h.order_[slots[j]]);
    }
  }
  if (std::find(spec.extensions.begin(), spec.extensions.end(), ext::kEncryptedClientHello) !=
      spec.extensions.end()) {
    const EchGreaseSpec& e = spec.ech_grease;
    if (e.cipher_suites.empty() || e.payload_lengths.empty()) return Error(Code::kConfig, "ECH GREASE without sizes");
    auto suite = e.cipher_suites[RandomBelow(rnd, static_cast<uint32_t>(e.cipher_suites.size()))];
    uint16_t payload = e.payload_lengths[RandomBelow(rnd, static_cast<uint32_t>(e.payload_lengths.size()))];
    bytes::ByteWriter w(h.ech_grease_);
    w.U8(0);  // outer
    w.U16(suite.first);
    w.U16(suite.second);
    w.U8(static_cast<uint8_t>(seed[kEchSlot]));
    Bytes enc(e.enc_length), body(payload);
    if (e.enc == EchEnc::kX25519PublicKey) {
      // A real key pair's public value: on the curve, top bit clear, as BoringSSL sends.
      auto key = KeyShare::Generate(group::kX25519, rnd);
      if (!key.ok()) return key.err();
      enc = key->public_key();
    } else {
      rnd(enc);
    }
    rnd(body);
    w.Prefixed(2, [&] { w.Bytes(enc); });
    w.Prefixed(2, [&] { w.Bytes(body); });
  }
  // random and session id are placed first so that Encode can read them back.
  h.raw_.assign(ClientHello::kSessionIdOffset + spec.session_id_length, 0);
  h.raw_[ClientHello::kSessionIdOffset - 1] = static_cast<uint8_t>(spec.session_id_length);
  rnd(std::span<uint8_t>(h.raw_).subspan(ClientHello::kRandomOffset, 32));
  rnd(std::span<uint8_t>(h.raw_).subspan(ClientHello::kSessionIdOffset, spec.session_id_length));
  auto raw = h.Encode(nullptr);
  if (!raw.ok()) return raw.err();
  h.raw_ = std::move(*raw);
  return h;
}

void ClientHello::DropSecrets() {
  std::vector<KeyShare>().swap(shares_);
  Bytes().swap(raw_);
}

}  // namespace tivane::platform::tls
