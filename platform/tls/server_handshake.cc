// The server's TLS 1.3 handshake: ClientHello (with at most one retry),
// then ServerHello, EncryptedExtensions, Certificate, CertificateVerify and
// Finished in one flight, then the client's Finished.

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <optional>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/tls/server_connection.h"
#include "platform/tls/server_key_exchange.h"
#include "platform/tls/server_signature.h"

namespace tivane::platform::tls::internal {
namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// RFC 8446 4.1.3: the random that marks a ServerHello as a HelloRetryRequest.
constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

class ServerHandshaker {
 public:
  explicit ServerHandshaker(ServerConnection& c) : c_(c) {}
  Status Run();

 private:
  Result<HandshakeMessage> NextMessage();
  Status ReadHello();
  Status Choose();
  Status SendRetry();
  Status SendFlight();
  Status ReadClientFinished();
  Bytes EncodeServerHello(ByteSpan random, ByteSpan share, bool retry) const;
  Status EmitHandshake(ByteSpan message);
  Status EmitChangeCipherSpec();

  ServerConnection& c_;
  const ServerConfig& cfg() const { return *c_.config; }
  HandshakeBuffer in_;
  ParsedClientHello hello_;
  Transcript transcript_;
  std::optional<KeySchedule13> ks_;
  Bytes flight_;
  uint16_t group_ = 0;
  bool need_retry_ = false;
  bool ccs_sent_ = false;
};

Result<HandshakeMessage> ServerHandshaker::NextMessage() {
  for (;;) {
    auto m = in_.Next();
    if (!m.ok()) return m.error();
    if (m->has_value()) return **m;
    auto rec = c_.records.ReadRecord();
    if (!rec.ok()) {
      if (rec.error().code() == Code::kEof) return Error(Code::kIo, "the client closed the connection during the handshake");
      return rec.error();
    }
    switch (rec->type) {
      case ContentType::kHandshake:
        if (rec->data.empty()) return Error(Code::kDecode, "empty handshake record");
        in_.Append(rec->data);
        break;
      case ContentType::kAlert: {
        uint8_t level, desc;
        if (!ParseAlert(rec->data, level, desc)) return Error(Code::kDecode, "bad alert");
        return Error(Code::kPeerAlert, "the client sent alert " + std::to_string(desc), desc);
      }
      default:
        return Error(Code::kUnexpectedMessage, "unexpected record during the handshake");
    }
  }
}

Status ServerHandshaker::ReadHello() {
  auto m = NextMessage();
  if (!m.ok()) return m.error();
  if (m->type != hs::kClientHello) return Error(Code::kUnexpectedMessage, "expected ClientHello");
  c_.client_hello.assign(m->raw.begin(), m->raw.end());
  if (!in_.empty()) return Error(Code::kUnexpectedMessage, "data after the ClientHello");
  auto parsed = ParseClientHello(c_.client_hello);
  if (!parsed.ok()) return parsed.error();
  hello_ = std::move(*parsed);
  transcript_.Add(c_.client_hello);
  return Ok();
}

Status ServerHandshaker::Choose() {
  if (!Contains(hello_.supported_versions, kTls13)) return Error(Code::kProtocolVersion, "the client does not offer TLS 1.3");
  if (hello_.compression_methods.size() != 1 || hello_.compression_methods[0] != 0) {
    return Error(Code::kIllegalParameter, "compression methods other than null");
  }
  if (c_.suite == nullptr) {
    for (uint16_t id : cfg().cipher_suites) {
      const CipherSuite* s = FindCipherSuite(id);
      if (s != nullptr && s->version == kTls13 && Contains(hello_.cipher_suites, id)) {
        c_.suite = s;
        break;
      }
    }
    if (c_.suite == nullptr) return Error(Code::kHandshakeFailure, "no common cipher suite");
  } else if (!Contains(hello_.cipher_suites, c_.suite->id)) {
    return Error(Code::kIllegalParameter, "the second hello drops the suite");
  }
  auto has_share = [&](uint16_t g) {
    return std::any_of(hello_.key_shares.begin(), hello_.key_shares.end(), [&](auto& s) { return s.group == g; });
  };
  if (group_ != 0) {  // after our retry the share must be there
    if (!has_share(group_)) return Error(Code::kIllegalParameter, "the second hello lacks the requested share");
    need_retry_ = false;
    return Ok();
  }
  for (uint16_t g : cfg().groups) {
    if (CanAnswerShare(g) && has_share(g)) {
      group_ = g;
      return Ok();
    }
  }
  for (uint16_t g : cfg().groups) {
    if (CanAnswerShare(g) && Contains(hello_.supported_groups, g)) {
      group_ = g;
      need_retry_ = true;
      return Ok();
    }
  }
  return Error(Code::kHandshakeFailure, "no common key exchange group");
}

Bytes ServerHandshaker::EncodeServerHello(ByteSpan random, ByteSpan share, bool retry) const {
  Bytes out;
  bytes::ByteWriter w(out);
  w.U8(hs::kServerHello);
  w.Prefixed(3, [&] {
    w.U16(kTls12);
    w.Bytes(random);
    w.Prefixed(1, [&] { w.Bytes(hello_.session_id); });
    w.U16(c_.suite->id);
    w.U8(0);
    w.Prefixed(2, [&] {
      w.U16(ext::kSupportedVersions);
      w.Prefixed(2, [&] { w.U16(kTls13); });
      w.U16(ext::kKeyShare);
      w.Prefixed(2, [&] {
        w.U16(group_);
        if (!retry) w.Prefixed(2, [&] { w.Bytes(share); });
      });
    });
  });
  return out;
}

Status ServerHandshaker::EmitHandshake(ByteSpan message) {
  transcript_.Add(message);
  return c_.records.SealRecords(ContentType::kHandshake, message, flight_);
}

// Middlebox compatibility: a client that sent a session id expects one.
Status ServerHandshaker::EmitChangeCipherSpec() {
  if (hello_.session_id.empty() || ccs_sent_) return Ok();
  ccs_sent_ = true;
  static const uint8_t kCcs[1] = {1};
  return c_.records.SealRecords(ContentType::kChangeCipherSpec, kCcs, flight_);
}

Status ServerHandshaker::SendRetry() {
  c_.state.retried = true;
  transcript_.SetHash(c_.suite->hash());
  transcript_.ReplaceWithMessageHash();
  Bytes hrr = EncodeServerHello(kRetryRandom, {}, true);
  Status s = EmitHandshake(hrr);
  if (s.ok()) s = EmitChangeCipherSpec();
  if (s.ok()) s = c_.records.Flush(flight_);
  flight_.clear();
  if (!s.ok()) return s;
  s = ReadHello();
  if (!s.ok()) return s;
  return Choose();
}

Status ServerHandshaker::SendFlight() {
  auto share = hello_.key_shares.begin();
  while (share->group != group_) ++share;
  auto answer = AnswerShare(group_, share->key);
  if (!answer.ok()) return answer.error();
  Bytes random(32);
  (cfg().random ? cfg().random : RandomSource(SystemRandom))(random);
  c_.server_hello = EncodeServerHello(random, answer->public_key, false);
  c_.client_random.assign(hello_.random.begin(), hello_.random.end());
  c_.state.group = group_;
  c_.state.cipher_suite = c_.suite->id;
  c_.state.server_name = hello_.server_name;
  if (!c_.state.retried) transcript_.SetHash(c_.suite->hash());
  Status s = EmitHandshake(c_.server_hello);
  if (s.ok()) s = EmitChangeCipherSpec();
  if (!s.ok()) return s;
  ks_.emplace(c_.suite->hash());
  ks_->SetSharedSecret(answer->secret);
  OPENSSL_cleanse(answer->secret.data(), answer->secret.size());
  ks_->DeriveHandshake(transcript_.Hash());
  c_.KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", ks_->client_handshake());
  c_.KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", ks_->server_handshake());
  s = c_.InstallWrite13(ks_->server_handshake());
  if (!s.ok()) return s;

  Bytes ee;
  bytes::ByteWriter w(ee);
  w.U8(hs::kEncryptedExtensions);
  w.Prefixed(3, [&] {
    w.Prefixed(2, [&] {
      for (const std::string& p : cfg().alpn) {
        if (std::find(hello_.alpn.begin(), hello_.alpn.end(), p) == hello_.alpn.end()) continue;
        c_.state.alpn = p;
        w.U16(ext::kAlpn);
        w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Prefixed(1, [&] { w.Text(p); }); }); });
        break;
      }
    });
  });
  s = EmitHandshake(ee);
  if (!s.ok()) return s;

  Result<ServerCertificate> cert = cfg().certificate;
  if (cfg().select_certificate) cert = cfg().select_certificate({hello_, c_.client_hello, c_.server_hello});
  if (!cert.ok()) return cert.error();
  if (cert->chain.empty() || !cert->key) return Error(Code::kConfig, "no server certificate");
  Bytes cm;
  bytes::ByteWriter cw(cm);
  cw.U8(hs::kCertificate);
  cw.Prefixed(3, [&] {
    cw.U8(0);
    cw.Prefixed(3, [&] {
      for (const Bytes& der : cert->chain) {
        cw.Prefixed(3, [&] { cw.Bytes(der); });
        cw.U16(0);
      }
    });
  });
  s = EmitHandshake(cm);
  if (!s.ok()) return s;

  auto cv = SignCertificateVerify(cert->key.get(), hello_.signature_algorithms, transcript_.Hash());
  if (!cv.ok()) return cv.error();
  s = EmitHandshake(*cv);
  if (!s.ok()) return s;

  Bytes mac = ks_->FinishedMac(ks_->server_handshake(), transcript_.Hash());
  Bytes fin;
  bytes::ByteWriter fw(fin);
  fw.U8(hs::kFinished);
  fw.Prefixed(3, [&] { fw.Bytes(mac); });
  s = EmitHandshake(fin);
  if (!s.ok()) return s;
  s = c_.records.Flush(flight_);
  flight_.clear();
  if (!s.ok()) return s;
  ks_->DeriveApplication(transcript_.Hash());
  c_.KeyLog("CLIENT_TRAFFIC_SECRET_0", ks_->client_application());
  c_.KeyLog("SERVER_TRAFFIC_SECRET_0", ks_->server_application());
  c_.server_secret = ks_->server_application();
  s = c_.InstallWrite13(c_.server_secret);
  if (!s.ok()) return s;
  return c_.InstallRead13(ks_->client_handshake());
}

Status ServerHandshaker::ReadClientFinished() {
  auto m = NextMessage();
  if (!m.ok()) return m.error();
  if (m->type != hs::kFinished) return Error(Code::kUnexpectedMessage, "expected the client's Finished");
  Bytes want = ks_->FinishedMac(ks_->client_handshake(), transcript_.Hash());
  bytes::ByteReader r(m->body);
  ByteSpan got;
  if (!r.ReadBytes(want.size(), got) || !r.Done()) return Error(Code::kDecode, "bad Finished");
  if (CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Error(Code::kBadFinished, "the client's Finished does not match", alert::kDecryptError);
  }
  if (!in_.empty()) return Error(Code::kUnexpectedMessage, "handshake data across a key change");
  c_.client_secret = ks_->client_application();
  return c_.InstallRead13(c_.client_secret);
}

Status ServerHandshaker::Run() {
  Status s = ReadHello();
  if (s.ok()) s = Choose();
  if (s.ok()) c_.records.set_tls13(true);
  if (s.ok() && need_retry_) s = SendRetry();
  c_.records.set_record_version(kTls12);
  if (s.ok()) s = SendFlight();
  if (s.ok()) s = ReadClientFinished();
  return s;
}

}  // namespace

Status RunServerHandshake(ServerConnection& c, const HandshakeLimits& limits) {
  c.transport.SetDeadline(limits.deadline);
  Status result;
  {
    std::stop_callback wake(limits.stop, [&c] { c.transport.Shutdown(); });
    ServerHandshaker h(c);
    result = h.Run();
  }
  if (limits.stop.stop_requested()) result = Error(Code::kCancelled, "the handshake was cancelled");
  c.transport.SetDeadline(std::nullopt);
  if (!result.ok()) {
    if (SendsAlert(result.code())) {
      Status ignored = c.SendAlert(result.alert());
      (void)ignored;
    }
    return result;
  }
  c.state.handshake_complete = true;
  return Ok();
}

}  // namespace tivane::platform::tls::internal
