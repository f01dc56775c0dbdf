/*
 * Takes the client through a full TLS 1.2 handshake with ECDHE, from the ServerHello that settled
 * the version to the server's Finished. The server's key exchange is tied to the verified chain by
 * a signature check, then a single state derives the keys and sends the whole client flight. The
 * read keys wait in pending_read12_ until the server's ChangeCipherSpec. The order of transcript
 * additions matters, because the extended master secret, the CertificateVerify and both Finished
 * values are computed over what has been added so far.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/handshake.h"

namespace tivane::platform::tls::internal {
namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

Result<HsState> Handshaker::StartTls12(const ServerHello& sh) {
  const CipherSuite* suite = FindCipherSuite(sh.cipher_suite);
  if (suite == nullptr) return Error(Code::kUnsupported, "TLS 1.2 suite " + std::to_string(sh.cipher_suite) + " is not implemented");
  if (suite->version != kTls12) return Error(Code::kIllegalParameter, "a TLS 1.3 suite in a TLS 1.2 ServerHello");
  // A server may answer only extensions that the hello carried. The explicit alert replaces the
  // handshake_failure that kUnsupported would otherwise map to.
  for (uint16_t id : sh.extension_ids) {
    if (!offered_.Has(id)) {
      return Error(Code::kUnsupported, "unrequested extension " + std::to_string(id), alert::kUnsupportedExtension);
    }
  }
  // Old Apple hellos offer NPN; a server that picks it would wait for a
  // NextProtocol message this client does not send.
  if (Contains(sh.extension_ids, ext::kNextProtocolNegotiation)) {
    return Error(Code::kUnsupported, "the server chose NPN, which this client does not speak",
                 alert::kHandshakeFailure);
  }
  if (sh.alpn) {
    if (std::find(offered_.alpn.begin(), offered_.alpn.end(), *sh.alpn) == offered_.alpn.end()) {
      return Error(Code::kIllegalParameter, "the server chose ALPN " + *sh.alpn);
    }
    c_.state.alpn = *sh.alpn;
  }
  c_.suite = suite;
  c_.state.version = kTls12;
  c_.state.cipher_suite = suite->id;
  c_.state.extended_master_secret = sh.extended_master_secret;
  server_random_.assign(sh.random.begin(), sh.random.end());
  // A TLS 1.2 CertificateVerify is signed over the messages themselves, with a hash set by the
  // signature scheme, so the suite's running hash would not do. Whether the server will ask for a
  // certificate is not known yet.
  if (c_.config->get_client_certificate) transcript_.KeepMessages();
  transcript_.SetHash(suite->hash());
  return HsState::kReadCertificate12;
}

Result<HsState> Handshaker::ReadCertificate12(const HandshakeMessage& m) {
  if (m.type != hs::kCertificate) return UnexpectedMessage("Certificate", m.type);
  // Fills verified_, which the ServerKeyExchange step dereferences.
  Status s = VerifyCertificateMessage(m.body, false);
  if (!s.ok()) return s;
  transcript_.Add(m.raw);
  return HsState::kReadServerKeyExchange12;
}

Result<HsState> Handshaker::ReadServerKeyExchange12(const HandshakeMessage& m) {
  if (m.type == hs::kCertificateStatus) {
    c_.state.ocsp_response = ParseCertificateStatus(m.body);  // kept, not checked here
    transcript_.Add(m.raw);
    // The state stays the same because CertificateStatus is optional and the ServerKeyExchange
    // still has to follow.
    return HsState::kReadServerKeyExchange12;
  }
  if (m.type != hs::kServerKeyExchange) return UnexpectedMessage("ServerKeyExchange", m.type);
  auto ske = ParseServerKeyExchange12(m.body);
  if (!ske.ok()) return ske.err();
  // The group must have been offered and be one we can finish. The hybrid group is refused
  // although a hello may list it, since it is defined for TLS 1.3 only.
  if (!Contains(offered_.supported_groups, ske->group) || !CanCompleteShare(ske->group) ||
      ske->group == group::kX25519MlKem768) {
    return Error(Code::kIllegalParameter, "ServerKeyExchange for group " + std::to_string(ske->group));
  }
  int key_type = verified_->leaf_key_type();
  // RFC 8422: EdDSA leaves sign in the ECDSA suites too.
  bool ecdsa_key = key_type == EVP_PKEY_EC || key_type == EVP_PKEY_ED25519 || key_type == EVP_PKEY_ED448;
  // Refuses a mismatch both ways: an ECDSA suite with an RSA leaf, and an RSA suite with an EC or
  // EdDSA leaf.
  if ((c_.suite->kx == KeyExchange12::kEcdheEcdsa) != ecdsa_key) {
    return Error(Code::kIllegalParameter, "the leaf key does not fit the cipher suite");
  }
  auto auth = CheckServerKeyExchange12(std::move(*verified_), *ske, c_.hello->random(),
                                       server_random_, offered_.signature_algorithms);
  // A moved-from optional still reports a value, so it is cleared on success and failure alike.
  verified_.reset();
  if (!auth.ok()) return auth.err();
  authenticated_.emplace(std::move(*auth));
  c_.state.peer_signature_scheme = ske->scheme;
  c_.state.group = ske->group;
  server_public12_.assign(ske->public_key.begin(), ske->public_key.end());
  // Our key pair is made only after the server's signed parameters have passed; its public half
  // goes into the ClientKeyExchange.
  auto share = c_.hello->NewShare(ske->group);
  if (!share.ok()) return share.err();
  ecdhe12_.emplace(std::move(*share));
  transcript_.Add(m.raw);
  return HsState::kReadServerHelloDone12;
}

Result<HsState> Handshaker::ReadServerHelloDone12(const HandshakeMessage& m) {
  // Once the flag is set, a second CertificateRequest falls through to the ServerHelloDone check
  // and fails as unexpected.
  if (m.type == hs::kCertificateRequest && !certificate_requested_) {
    auto cr = ParseCertificateRequest12(m.body);
    if (!cr.ok()) return cr.err();
    certificate_requested_ = true;
    certificate_request_ = RequestInfoOf(*cr, kTls12);
    transcript_.Add(m.raw);
    return HsState::kReadServerHelloDone12;
  }
  if (m.type != hs::kServerHelloDone) return UnexpectedMessage("ServerHelloDone", m.type);
  if (!m.body.empty()) return Error(Code::kDecode, "ServerHelloDone with a body");
  transcript_.Add(m.raw);
  return HsState::kSendClientFlight12;
}

// Our Certificate, empty when there is none to give; the CertificateVerify
// follows the ClientKeyExchange.
Status Handshaker::SendClientCertificate12() {
  auto cert = PickClientCertificate(c_.config->get_client_certificate, certificate_request_);
  if (!cert.ok()) return cert.err();
  // With an empty chain no scheme is chosen, and SendClientFlight12 skips the CertificateVerify.
  if (!cert->chain.empty()) {
    auto chosen = ChooseClientScheme(cert->key.get(), certificate_request_.signature_schemes, false);
    if (!chosen.ok()) return chosen.err();
    client_scheme12_ = *chosen;
  }
  client_certificate12_ = std::move(*cert);
  return EmitHandshake(ClientCertificateMessage(client_certificate12_.chain, {}, false));
}

Result<HsState> Handshaker::SendClientFlight12() {
  const EVP_MD* md = c_.suite->hash();
  if (certificate_requested_) {
    Status s = SendClientCertificate12();
    if (!s.ok()) return s;
  }
  auto pms = ecdhe12_->Agree(server_public12_);
  if (!pms.ok()) return pms.err();
  Bytes cke;
  bytes::ByteWriter w(cke);
  w.U8(hs::kClientKeyExchange);
  // A 3-byte message length wraps a 1-byte key length: a 32-byte X25519 key gives 33 outside and
  // 32 inside.
  w.Prefixed(3, [&] { w.Prefixed(1, [&] { w.Bytes(ecdhe12_->public_key()); }); });
  Status s = EmitHandshake(cke);
  if (!s.ok()) return s;
  Bytes randoms(c_.hello->random().begin(), c_.hello->random().end());
  randoms.insert(randoms.end(), server_random_.begin(), server_random_.end());
  if (c_.state.extended_master_secret) {
    // The extended secret hashes the transcript through ClientKeyExchange, so it is computed after
    // that message is emitted and before a CertificateVerify joins the transcript.
    master_secret_ = Prf12(md, *pms, "extended master secret", transcript_.Hash(), 48);
  } else {
    master_secret_ = Prf12(md, *pms, "master secret", randoms, 48);
  }
  OPENSSL_cleanse(pms->data(), pms->size());
  c_.KeyLog("CLIENT_RANDOM", master_secret_);
  if (!client_certificate12_.chain.empty()) {
    // Signs everything through ClientKeyExchange.
    auto cv = ClientCertificateVerify12(client_certificate12_.key.get(), client_scheme12_, transcript_.Kept());
    if (!cv.ok()) return cv.err();
    s = EmitHandshake(*cv);
    if (!s.ok()) return s;
  }
  // Key expansion takes the server random first, the reverse of the master secret's order.
  Bytes server_client(server_random_);
  server_client.insert(server_client.end(), c_.hello->random().begin(), c_.hello->random().end());
  size_t key = c_.suite->key_size;
  // ChaCha20-Poly1305 takes a full 12-byte IV from the key block; other suites take a 4-byte fixed
  // part.
  size_t iv = c_.suite->aead == AeadKind::kChaCha20Poly1305 ? 12 : 4;
  Bytes block = Prf12(md, master_secret_, "key expansion", server_client, 2 * (key + iv));
  ByteSpan b(block);
  // The block holds client key, server key, client IV, server IV. With a 16-byte key and a 4-byte
  // IV it is 40 bytes: keys at 0 and 16, IVs at 32 and 36.
  auto write = RecordProtection::Tls12(c_.suite->aead, b.subspan(0, key), b.subspan(2 * key, iv), Aead::Direction::kSeal);
  auto read = RecordProtection::Tls12(c_.suite->aead, b.subspan(key, key), b.subspan(2 * key + iv, iv), Aead::Direction::kOpen);
  // Wiped before the results are checked, so the error returns below leave no keys in this buffer.
  OPENSSL_cleanse(block.data(), block.size());
  if (!write.ok()) return write.err();
  if (!read.ok()) return read.err();
  // The ChangeCipherSpec must leave under the old protection and the Finished under the new, so
  // the write keys go in between the two.
  s = io_.EmitChangeCipherSpec();
  if (!s.ok()) return s;
  c_.records.SetWriteProtection(std::move(*write));
  // The server keeps sending unprotected records until its own ChangeCipherSpec, so these keys
  // cannot be installed yet.
  pending_read12_ = std::move(*read);
  Bytes verify = Prf12(md, master_secret_, "client finished", transcript_.Hash(), 12);
  c_.state.tls_unique = verify;  // a full handshake: ours is the first Finished
  Bytes fin;
  bytes::ByteWriter f(fin);
  f.U8(hs::kFinished);
  f.Prefixed(3, [&] { f.Bytes(verify); });
  s = EmitHandshake(fin);
  if (!s.ok()) return s;
  return HsState::kReadChangeCipherSpec12;
}

Result<HsState> Handshaker::ReadChangeCipherSpec12(const HandshakeMessage& m) {
  if (m.type == hs::kNewSessionTicket) {
    auto t = ParseNewSessionTicket12(m.body);
    if (!t.ok()) return t.err();
    // The ticket is checked for form and not stored, but the server's Finished covers it, so it
    // must still be hashed.
    transcript_.Add(m.raw);
    return HsState::kReadChangeCipherSpec12;
  }
  if (m.type != kChangeCipherSpecMessage) return UnexpectedMessage("ChangeCipherSpec", m.type);
  // Bytes still buffered arrived before the switch; reading on would treat them as if the new keys
  // had protected them.
  if (io_.buffered()) return AcrossKeyChange();
  c_.records.SetReadProtection(std::move(pending_read12_));
  return HsState::kReadFinished12;
}

Result<HsState> Handshaker::ReadFinished12(const HandshakeMessage& m) {
  if (m.type != hs::kFinished) return UnexpectedMessage("Finished", m.type);
  // Expects the client's Finished in the transcript already, as the server computes its value
  // after receiving it.
  Bytes want = Prf12(c_.suite->hash(), master_secret_, "server finished", transcript_.Hash(), 12);
  auto got = ParseFinished(m.body, want.size());
  if (!got.ok()) return got.err();
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return Error(Code::kBadFinished, "the server's Finished does not match");
  }
  OPENSSL_cleanse(master_secret_.data(), master_secret_.size());
  c_.state.peer_certificates = authenticated_->shared_chain();
  return HsState::kDone;
}

}  // namespace tivane::platform::tls::internal
