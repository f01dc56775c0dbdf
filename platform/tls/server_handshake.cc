/*
 * Runs the server's side of a TLS 1.3 handshake one state at a time: a handler takes or emits its
 * messages and returns the next state, until kDone. The hellos and the server's own messages enter
 * the transcript in wire order, and the secrets, the signature and the Finished values are
 * computed from it at fixed points, so moving an append or a hash breaks the handshake. When
 * Encrypted Client Hello is accepted, the inner hello replaces the outer one before it is hashed
 * or negotiated on. What must outlive the handshake goes into ServerConnection; the rest ends with
 * RunServerHandshake.
 */
#include "platform/tls/server_handshake.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <optional>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/ech.h"
#include "platform/tls/server_key_exchange.h"
#include "platform/tls/server_signature.h"

namespace tivane::platform::tls::internal {
namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Step dereferences its message in exactly these three states, so a new reading state has to be
// added in both places.
bool ServerHandshaker::Reads(ServerHsState s) const {
  return s == ServerHsState::kReadClientHello || s == ServerHsState::kReadSecondClientHello ||
         s == ServerHsState::kReadClientFinished;
}

Result<ServerHsState> ServerHandshaker::Step(const HandshakeMessage* m) {
  switch (state_) {
    case ServerHsState::kReadClientHello: return ReadClientHello(*m, false);
    case ServerHsState::kSendHelloRetryRequest: return SendHelloRetryRequest();
    case ServerHsState::kReadSecondClientHello: return ReadClientHello(*m, true);
    case ServerHsState::kSendServerFlight: return SendServerFlight();
    case ServerHsState::kReadClientFinished: return ReadClientFinished(*m);
    case ServerHsState::kDone: break;
  }
  return Error(Code::kInternal, "handshake stepped past its end");
}

// Serves both hellos. The message is copied into the connection before parsing because hello_
// points into those bytes and is used until the server flight is built.
Result<ServerHsState> ServerHandshaker::ReadClientHello(const HandshakeMessage& m, bool second) {
  if (m.type != hs::kClientHello) return UnexpectedMessage("ClientHello", m.type);
  c_.client_hello.assign(m.raw.begin(), m.raw.end());
  // The client has to wait for our answer after a hello, so handshake bytes already behind it are
  // refused.
  if (io_.buffered()) return Error(Code::kUnexpectedMessage, "data after the ClientHello");
  auto parsed = ParseClientHello(c_.client_hello);
  if (!parsed.ok()) return parsed.err();
  hello_ = std::move(*parsed);
  if (second && ech_) {
    // We took the first inner hello: the second must come the same way.
    auto inner = ech_->OpenSecond(c_.client_hello);
    if (!inner.ok()) return inner.err();
    // Parsed once to check the bytes before they replace the outer hello, and again below once
    // they are in place. The second parse sees the same bytes, so its result is used without a
    // test.
    auto opened = ParseClientHello(*inner);
    if (!opened.ok()) {
      return Error(Code::kIllegalParameter,
                   "ECH: the second inner hello does not parse: " + opened.err().message(),
                   alert::kIllegalParameter);
    }
    if (!opened->ech_inner)
      return Error(Code::kIllegalParameter, "ECH: the second inner hello lacks the inner mark");
    c_.client_hello = std::move(*inner);
    opened = ParseClientHello(c_.client_hello);  // spans into the kept bytes
    hello_ = std::move(*opened);
  } else if (!second && hello_.ech && !cfg().ech_keys.empty()) {
    // Three outcomes: an error ends the handshake, an empty value means that no key opened the
    // offer and the outer hello stands, and a value brings the inner hello with the receiver
    // needed for a second one.
    auto taken = EchReceiver::Open(cfg().ech_keys, c_.client_hello);
    if (!taken.ok()) return taken.err();
    if (*taken) {
      // It opened under our key: a hello that is no inner one is broken, not refused.
      auto opened = ParseClientHello((*taken)->inner);
      if (!opened.ok()) {
        return Error(Code::kIllegalParameter,
                     "ECH: the inner hello does not parse: " + opened.err().message(),
                     alert::kIllegalParameter);
      }
      if (!opened->ech_inner)
        return Error(Code::kIllegalParameter, "ECH: the inner hello lacks the inner mark");
      c_.client_hello = std::move((*taken)->inner);
      opened = ParseClientHello(c_.client_hello);  // spans into the kept bytes
      hello_ = std::move(*opened);
      c_.state.ech_accepted = true;
      ech_.emplace(std::move((*taken)->receiver));
    }
    ech_refused_ = !c_.state.ech_accepted;
  } else if (!second && hello_.ech) {
    // Without keys an offer counts as refused too, so configured retry configs are still sent. The
    // flag is set on the first hello only and survives a retry.
    ech_refused_ = true;
  }
  // Comes after the ECH swap, since a client whose offer is accepted hashes its inner hello. The
  // hash function is not known yet; SetHash follows once Choose has found the suite.
  transcript_.Add(c_.client_hello);
  if (c_.quic != nullptr) {
    auto tp = std::find_if(hello_.extensions.begin(), hello_.extensions.end(),
                           [](const ParsedClientHello::Extension& e) { return e.id == ext::kQuicTransportParameters; });
    if (tp == hello_.extensions.end()) {
      return Error(Code::kHandshakeFailure, "no QUIC transport parameters from the client", alert::kMissingExtension);
    }
    c_.quic_peer_parameters.assign(tp->body.begin(), tp->body.end());
  }
  Status s = Choose();
  if (!s.ok()) return s;
  if (!second) c_.records.set_tls13(true);  // from now on a ChangeCipherSpec record is ignored
  return need_retry_ ? ServerHsState::kSendHelloRetryRequest : ServerHsState::kSendServerFlight;
}

// Runs for each hello. The first one fixes the suite and the group; a second one is only checked
// against them, so a client cannot change the outcome after a retry.
Status ServerHandshaker::Choose() {
  if (!Contains(hello_.supported_versions, kTls13)) return Error(Code::kProtocolVersion, "the client does not offer TLS 1.3");
  // TLS 1.3 allows exactly one entry, null: a list of {1, 0} is refused although it contains 0.
  if (hello_.compression_methods.size() != 1 || hello_.compression_methods[0] != 0) {
    return Error(Code::kIllegalParameter, "compression methods other than null");
  }
  if (c_.suite == nullptr) {
    // The order of our list decides, not the client's. With the default configuration a client
    // that lists ChaCha20 before AES-128 still gets AES-128.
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
  // On a first hello group_ is still 0. Clearing need_retry_ is what sends the second hello on to
  // the flight and not into another retry.
  if (group_ != 0) {  // after our retry the share must be there
    if (!has_share(group_)) return Error(Code::kIllegalParameter, "the second hello lacks the requested share");
    need_retry_ = false;
    return Ok();
  }
  // A group whose share is already here wins over one we rank higher, which saves a round trip.
  // With the default groups, a client that supports X25519MLKEM768 and X25519 but sends only an
  // X25519 share gets X25519 without a retry.
  for (uint16_t g : cfg().groups) {
    if (CanAnswerShare(g) && has_share(g)) {
      group_ = g;
      return Ok();
    }
  }
  // No usable share came, so the first of our groups that the client at least supports is
  // requested in a retry.
  for (uint16_t g : cfg().groups) {
    if (CanAnswerShare(g) && Contains(hello_.supported_groups, g)) {
      group_ = g;
      need_retry_ = true;
      return Ok();
    }
  }
  return Error(Code::kHandshakeFailure, "no common key exchange group");
}

Bytes ServerHandshaker::EncodeServerHello(ByteSpan random, ByteSpan share, bool retry,
                                          bool ech_confirmation) const {
  Bytes out;
  bytes::ByteWriter w(out);
  w.U8(hs::kServerHello);
  w.Prefixed(3, [&] {
    // The version field stays at TLS 1.2 for compatibility; the real version is in the
    // supported_versions extension.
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
        // A retry names only the group it wants; a ServerHello adds the public key with its
        // length.
        if (!retry) w.Prefixed(2, [&] { w.Bytes(share); });
      });
      if (ech_confirmation) {
        w.U16(ext::kEncryptedClientHello);
        // Zeros hold the place while the confirmation is computed over the message;
        // SendHelloRetryRequest then overwrites them, finding them by their distance from the end.
        w.Prefixed(2, [&] { w.Bytes(Bytes(kEchConfirmationSize, 0)); });
      }
    });
  });
  return out;
}

// Called after the retry and again after the ServerHello; ccs_sent_ keeps a retried handshake to a
// single record.
Status ServerHandshaker::EmitChangeCipherSpec() {
  if (hello_.session_id.empty() || ccs_sent_) return Ok();
  ccs_sent_ = true;
  return io_.EmitChangeCipherSpec();
}

Result<ServerHsState> ServerHandshaker::SendHelloRetryRequest() {
  c_.state.retried = true;
  transcript_.SetHash(c_.suite->hash());
  // After a retry TLS 1.3 replaces the first hello in the transcript with a message holding its
  // hash. This needs the hash set first and must come before the retry is added, or the client's
  // transcript differs.
  transcript_.ReplaceWithMessageHash();
  Bytes retry = EncodeServerHello(kRetryRandom, {}, true, c_.state.ech_accepted);
  if (c_.state.ech_accepted) {
    // The client learns here already that we took the inner hello.
    size_t at = retry.size() - kEchConfirmationSize;
    Bytes confirm = EchConfirmationAfter(transcript_, hello_.random, retry, at, kEchHrrAcceptLabel);
    std::copy(confirm.begin(), confirm.end(), retry.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The confirmation has to be in place by now, because emitting also adds the message to the
  // transcript.
  Status s = EmitHandshake(retry);
  if (s.ok()) s = EmitChangeCipherSpec();
  if (!s.ok()) return s;
  return ServerHsState::kReadSecondClientHello;
}

Result<ServerHsState> ServerHandshaker::SendServerFlight() {
  // The search needs no end check: Choose leads here only when hello_ has a share for group_.
  auto share = hello_.key_shares.begin();
  while (share->group != group_) ++share;
  auto answer = AnswerShare(group_, share->key);
  if (!answer.ok()) return answer.err();
  Bytes random(32);
  (cfg().random ? cfg().random : RandomSource(SystemRandom))(random);
  // Bytes 24 to 31 of the random will carry the ECH confirmation, which is computed with them
  // zero. In the encoded message they start at 4 (header) + 2 (version) + 24 = 30.
  if (c_.state.ech_accepted) std::fill(random.begin() + 24, random.end(), 0);
  c_.server_hello = EncodeServerHello(random, answer->public_key, false);
  // After a retry the hash is already set.
  if (!c_.state.retried) transcript_.SetHash(c_.suite->hash());
  if (c_.state.ech_accepted) {
    Bytes confirm = EchConfirmationAfter(transcript_, hello_.random, c_.server_hello,
                                         kEchConfirmationOffset, kEchAcceptLabel);
    std::copy(confirm.begin(), confirm.end(), c_.server_hello.begin() + kEchConfirmationOffset);
  }
  // Chosen before anything is sealed: a refusal (no certificate for the
  // name) then reaches the client as a plain alert it can read.
  Result<ServerCertificate> cert = cfg().certificate;
  // The selector replaces the configured certificate and sees the final ServerHello, with any ECH
  // confirmation written in.
  if (cfg().select_certificate)
    cert = cfg().select_certificate({hello_, c_.client_hello, c_.server_hello});
  if (!cert.ok()) return cert.err();
  if (cert->chain.empty() || !cert->key) return Error(Code::kConfig, "no server certificate");
  // KeyLog writes this value, so it must be set before the first secret is logged. With ECH
  // accepted it is the inner hello's random.
  c_.client_random.assign(hello_.random.begin(), hello_.random.end());
  c_.state.group = group_;
  c_.state.cipher_suite = c_.suite->id;
  c_.state.server_name = hello_.server_name;
  Status s = EmitHandshake(c_.server_hello);
  if (s.ok()) s = EmitChangeCipherSpec();
  if (!s.ok()) return s;
  ks_.emplace(c_.suite->hash());
  ks_->SetSharedSecret(answer->secret);
  // The key schedule has taken the secret in, so our copy is wiped, with a call the compiler will
  // not drop.
  OPENSSL_cleanse(answer->secret.data(), answer->secret.size());
  // The transcript must end with the ServerHello here, as the client derives the same secrets from
  // that point. Everything emitted after InstallWrite13 below is encrypted.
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
      // Our order decides again: with h2 before http/1.1 in the configuration, a client offering
      // both gets h2. Without a match the extension is left out and state.alpn stays empty.
      for (const std::string& p : cfg().alpn) {
        if (std::find(hello_.alpn.begin(), hello_.alpn.end(), p) == hello_.alpn.end()) continue;
        c_.state.alpn = p;
        w.U16(ext::kAlpn);
        // The three lengths are those of the extension, the list and the name; "h2" becomes 00 05
        // 00 03 02 68 32.
        w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Prefixed(1, [&] { w.Text(p); }); }); });
        break;
      }
      if (c_.quic != nullptr) {
        w.U16(ext::kQuicTransportParameters);
        w.Prefixed(2, [&] { w.Bytes(c_.quic_own_parameters); });
      }
      if (ech_refused_ && !cfg().ech_retry_configs.empty()) {
        w.U16(ext::kEncryptedClientHello);
        w.Prefixed(2, [&] { w.Bytes(cfg().ech_retry_configs); });
      }
    });
  });
  s = EmitHandshake(ee);
  if (!s.ok()) return s;
  // QUIC requires an agreed protocol; on other connections an empty one is accepted.
  if (c_.quic != nullptr && c_.state.alpn.empty()) {
    return Error(Code::kHandshakeFailure, "no application protocol in common", alert::kNoApplicationProtocol);
  }

  Bytes cm;
  bytes::ByteWriter cw(cm);
  cw.U8(hs::kCertificate);
  cw.Prefixed(3, [&] {
    // The zero byte is an empty request context, and the two zero bytes after each certificate an
    // empty extension list.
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

  // The signature covers the transcript up to and including Certificate, so the hash is taken
  // before CertificateVerify is emitted.
  auto cv = SignCertificateVerify(cert->key.get(), hello_.signature_algorithms, transcript_.Hash());
  if (!cv.ok()) return cv.err();
  s = EmitHandshake(*cv);
  if (!s.ok()) return s;

  // Covers everything up to CertificateVerify; it must be computed before Finished itself joins
  // the transcript.
  Bytes mac = ks_->FinishedMac(ks_->server_handshake(), transcript_.Hash());
  Bytes fin;
  bytes::ByteWriter fw(fin);
  fw.U8(hs::kFinished);
  fw.Prefixed(3, [&] { fw.Bytes(mac); });
  s = EmitHandshake(fin);
  if (!s.ok()) return s;
  // The flight is sealed under the handshake key already; the driver sends it
  // before it reads the client's Finished.
  ks_->DeriveApplication(transcript_.Hash());
  c_.KeyLog("CLIENT_TRAFFIC_SECRET_0", ks_->client_application());
  c_.KeyLog("SERVER_TRAFFIC_SECRET_0", ks_->server_application());
  // Kept because UpdateWriteKeyLocked derives each later write secret from the one before.
  c_.server_secret = ks_->server_application();
  s = c_.InstallWrite13(c_.server_secret);
  // The directions now differ: we already write under the application key, while the client's
  // Finished still arrives under its handshake key.
  if (s.ok()) s = c_.InstallRead13(ks_->client_handshake());
  if (!s.ok()) return s;
  return ServerHsState::kReadClientFinished;
}

Result<ServerHsState> ServerHandshaker::ReadClientFinished(const HandshakeMessage& m) {
  if (m.type != hs::kFinished) return UnexpectedMessage("Finished", m.type);
  // The transcript still ends with the server's Finished, which is what the client's MAC covers.
  Bytes want = ks_->FinishedMac(ks_->client_handshake(), transcript_.Hash());
  auto got = ParseFinished(m.body, want.size());
  if (!got.ok()) return got.err();
  // Compared in constant time, so the timing does not tell how many bytes matched.
  if (CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return Error(Code::kBadFinished, "the client's Finished does not match");
  }
  // The client's next message must come under its application key, so bytes that arrived along
  // with Finished under the handshake key are refused.
  if (io_.buffered()) return AcrossKeyChange();
  c_.client_secret = ks_->client_application();
  Status s = c_.InstallRead13(c_.client_secret);
  if (!s.ok()) return s;
  return ServerHsState::kDone;
}

// The state advances only when a step succeeds, and handshake_complete is set only after the
// driver ends without error; until then Server refuses to read or write application data.
Status ServerHandshaker::Run(const HandshakeLimits& limits) {
  c_.records.set_record_version(kTls12);  // only a first ClientHello goes out as 1.0
  Status s = DriveHandshake(
      c_, io_, limits, [this] { return Reads(state_); },
      [this](const HandshakeMessage* m) -> Result<bool> {
        auto next = Step(m);
        if (!next.ok()) return next.err();
        state_ = *next;
        return state_ == ServerHsState::kDone;
      });
  if (s.ok()) c_.state.handshake_complete = true;
  return s;
}

// The handshaker is local, so the transcript and the key schedule are gone on return; later key
// updates work from the secrets kept in the connection.
Status RunServerHandshake(ServerConnection& c, const HandshakeLimits& limits) {
  ServerHandshaker h(c);
  return h.Run(limits);
}

}  // namespace tivane::platform::tls::internal
