/*
 * Builds the client's TLS 1.3 handshake, plus the hello, ServerHello and certificate checks that
 * TLS 1.2 shares. ReadServerHello settles the version, may go once through HandleRetryRequest, and
 * hands over to StartTls13 or StartTls12. After that the transcript and the key schedule advance
 * together: hashes are taken at the points the protocol defines, so moving a transcript_.Add
 * changes keys, signatures or MACs. The server proves itself in three steps, chain, signature and
 * Finished, passing through verified_ and authenticated_. With ECH the transcript starts late,
 * once the server has shown which hello it answered.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/cert_compression.h"
#include "platform/tls/ech.h"
#include "platform/tls/handshake.h"

namespace tivane::platform::tls::internal {
namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool OfferedAlpn(const ParsedClientHello& h, const std::string& p) {
  return std::find(h.alpn.begin(), h.alpn.end(), p) != h.alpn.end();
}

// The callers want opposite answers: a retry must name a group without a share, while a first
// ServerHello must name one that has a share.
bool SharesOffered(const ParsedClientHello& h, uint16_t group) {
  return std::any_of(h.key_shares.begin(), h.key_shares.end(),
                     [&](const ParsedClientHello::Share& s) { return s.group == group; });
}

}  // namespace

Result<HsState> Handshaker::SendClientHello() {
  // Later checks of the server's choices go against offered_, so it is parsed from the bytes to be
  // sent and not from the configuration.
  auto parsed = ParseClientHello(c_.hello->raw());
  if (!parsed.ok())
    return Error(Code::kConfig, "the hello to send does not parse: " + parsed.err().message());
  offered_ = std::move(*parsed);
  // Without this, the downgrade check in ReadServerHello would refuse a TLS 1.3 server that
  // rightly answers a 1.2-only hello with its sentinel.
  if (c_.config->max_version >= kTls13 && !Contains(offered_.supported_versions, kTls13)) {
    c_.config->max_version = kTls12;  // the hello offers only TLS 1.2
  }
  c_.sent_hello = c_.hello->raw();
  if (c_.config->ech_config_list) {
    Status e = OfferEch();
    if (!e.ok()) return e;
  } else {
    transcript_.Add(c_.sent_hello);  // with ECH, the ServerHello tells which hello it answers
  }
  Status s = Emit(ContentType::kHandshake, c_.sent_hello);
  if (!s.ok()) return s;
  // Set after Emit, so the first hello keeps the record version the connection began with and a
  // retried hello already uses the new one.
  c_.records.set_record_version(kTls12);
  return HsState::kReadServerHello;
}

// Seals the prepared hello as the inner one and replaces c_.sent_hello with the outer one. The
// transcript is left alone, because the hello that counts is not known yet.
Status Handshaker::OfferEch() {
  if (!Contains(offered_.supported_versions, kTls13)) return Error(Code::kConfig, "ECH needs a hello that offers TLS 1.3");
  const Bytes& list = *c_.config->ech_config_list;
  auto configs = ParseEchConfigList(ByteSpan(list.data(), list.size()));
  if (!configs.ok())
    return Error(Code::kConfig, "unusable ECH config list: " + configs.err().message());
  auto choice = SelectEchConfig(*configs);
  if (!choice) return Error(Code::kConfig, "no ECH config in the list that this client can use");
  auto sender = EchSender::Create(*choice);
  if (!sender.ok()) return sender.err();
  // The outer hello's random is kept in ech_, because a second offer after a HelloRetryRequest
  // must reuse it.
  Bytes random(32);
  SystemRandom(random);
  auto hellos = sender->SealHellos(c_.sent_hello, offered_.server_name.size(), random);
  if (!hellos.ok()) return hellos.err();
  ech_.emplace(EchOffer{std::move(hellos->inner), choice->config.public_name, std::move(*sender),
                        std::move(random), std::nullopt});
  c_.sent_hello = std::move(hellos->outer);
  // What both hellos offer, now with the ECH extension that the preset may lack.
  auto parsed = ParseClientHello(ech_->inner);
  if (!parsed.ok()) return parsed.err();
  offered_ = std::move(*parsed);
  c_.config->min_version = kTls13;  // a TLS 1.2 answer cannot have taken the inner hello
  return Ok();
}

Result<HsState> Handshaker::ReadServerHello(const HandshakeMessage& m) {
  if (m.type != hs::kServerHello) return UnexpectedMessage("ServerHello", m.type);
  auto sh = ParseServerHello(m.body);
  if (!sh.ok()) return sh.err();
  if (!Contains(offered_.cipher_suites, sh->cipher_suite)) {
    return Error(Code::kIllegalParameter, "the server chose a cipher suite not offered: " + std::to_string(sh->cipher_suite));
  }
  // A TLS 1.3 server leaves 1.2 in the legacy field and names the real version in an extension:
  // legacy 0x0303 with selected 0x0304 means 1.3, and legacy 0x0303 alone means 1.2.
  uint16_t version = sh->selected_version.value_or(sh->legacy_version);
  if (sh->selected_version) {
    // The extension may select nothing but TLS 1.3; a server that wants 1.2 must leave it out.
    if (*sh->selected_version != kTls13 || !Contains(offered_.supported_versions, kTls13)) {
      return Error(Code::kIllegalParameter, "the server selected version " + std::to_string(version));
    }
  }
  // After an ECH offer min_version is TLS 1.3, so a 1.2 answer stops here with a protocol_version
  // alert.
  if (version < c_.config->min_version || version > c_.config->max_version || version < kTls12) {
    return Error(Code::kProtocolVersion, "the server chose version " + std::to_string(version));
  }
  if (version == kTls13) {
    c_.records.set_tls13(true);  // from now on a ChangeCipherSpec record is ignored
    // Leaves before the message is added below, because a retry must first condense the first
    // hello into its hash.
    if (sh->retry_request) return HandleRetryRequest(*sh, m);
    if (ech_ && ech_->retry_accepted) {
      // The HelloRetryRequest decided; the transcript holds the hellos it chose.
      if (*ech_->retry_accepted) {
        // Computed over the inner hellos and the retry request, so it has to run before this
        // ServerHello is added to the transcript.
        Bytes want = EchConfirmationAfter(transcript_, ech_->inner_random(), m.raw,
                                          kEchConfirmationOffset, kEchAcceptLabel);
        if (want.size() != kEchConfirmationSize ||
            CRYPTO_memcmp(want.data(), m.raw.data() + kEchConfirmationOffset,
                          kEchConfirmationSize) != 0) {
          return Error(Code::kIllegalParameter,
                       "the ServerHello does not confirm the ECH that the HelloRetryRequest took");
        }
        c_.state.ech_accepted = true;
      }
    } else if (ech_) {
      // StartTls13 repeats this check, but the suite's hash is already needed here for the
      // confirmation.
      const CipherSuite* suite = FindCipherSuite(sh->cipher_suite);
      if (suite == nullptr || suite->version != kTls13) {
        return Error(Code::kIllegalParameter, "TLS 1.3 with a suite that is not TLS 1.3");
      }
      Bytes want = EchConfirmationFor(suite->hash(), ech_->inner, m.raw);
      // A server that took the inner hello puts this 8-byte value at the end of its ServerHello
      // random; any other bytes mean it answered the outer hello.
      c_.state.ech_accepted =
          want.size() == 8 && CRYPTO_memcmp(want.data(), m.raw.data() + kEchConfirmationOffset, 8) == 0;
      if (c_.state.ech_accepted) {
        transcript_.Add(ech_->inner);
      } else {
        // A refusal does not end the handshake yet. It runs on to ReadFinished, so that the server
        // is authenticated for the public name before kEchRejected is returned with any retry
        // configs.
        transcript_.Add(c_.sent_hello);
        c_.config->verify.name =
            ech_->public_name;  // the outer hello's server answers for the public name
      }
    }
    c_.server_hello.assign(m.raw.begin(), m.raw.end());
    // StartTls13 derives the handshake secrets from a hash that includes the ServerHello, so the
    // message goes in first.
    transcript_.Add(m.raw);
    return StartTls13(*sh);
  }
  if (sh->retry_request) return Error(Code::kIllegalParameter, "HelloRetryRequest for TLS 1.2");
  // A TLS 1.3 server marks its random when it settles for 1.2. Seeing the mark after offering 1.3
  // means that the offer did not reach the server intact.
  if (c_.config->max_version >= kTls13 && HasDowngradeSentinel(sh->random)) {
    return Error(Code::kIllegalParameter, "the server signals a downgrade from TLS 1.3");
  }
  c_.server_hello.assign(m.raw.begin(), m.raw.end());
  transcript_.Add(m.raw);
  return StartTls12(*sh);
}

// Answers a HelloRetryRequest with a second hello that has a share for the group the server named.
// Everything in the request is checked before the transcript is rewritten. Afterwards
// retry_group_, retry_suite_ and retry_share_ bind StartTls13 to what was agreed here.
Result<HsState> Handshaker::HandleRetryRequest(const ServerHello& sh, const HandshakeMessage& m) {
  // retry_group_ doubles as the mark that a retry has happened, which limits the handshake to one.
  if (retry_group_) return Error(Code::kUnexpectedMessage, "a second HelloRetryRequest");
  const CipherSuite* suite = FindCipherSuite(sh.cipher_suite);
  if (suite == nullptr || suite->version != kTls13) {
    return Error(Code::kIllegalParameter, "HelloRetryRequest with a suite that is not TLS 1.3");
  }
  if (!sh.key_share_group && sh.cookie.empty()) {
    return Error(Code::kIllegalParameter, "HelloRetryRequest that changes nothing");
  }
  uint16_t group = sh.key_share_group.value_or(0);
  if (sh.key_share_group) {
    // The group must be supported but not yet have a share. With groups 29 and 23 offered and a
    // share for 29 only, a retry for 23 passes and one for 29 is refused, as it would repeat the
    // same hello.
    if (!Contains(offered_.supported_groups, group) || IsGrease(group) || SharesOffered(offered_, group)) {
      return Error(Code::kIllegalParameter, "HelloRetryRequest for group " + std::to_string(group));
    }
    if (!CanCompleteShare(group)) return Error(Code::kUnsupported, "HelloRetryRequest for group " + std::to_string(group));
  } else {
    return Error(Code::kUnsupported, "HelloRetryRequest with a cookie only");
  }
  for (uint16_t id : sh.extension_ids) {
    // The ECH extension is allowed here only if the hello carried one, whether a real offer or
    // GREASE.
    if (id != ext::kSupportedVersions && id != ext::kKeyShare && id != ext::kCookie &&
        (id != ext::kEncryptedClientHello || !offered_.Has(ext::kEncryptedClientHello))) {
      return Error(Code::kUnsupported, "HelloRetryRequest extension " + std::to_string(id), alert::kUnsupportedExtension);
    }
  }
  retry_group_ = group;
  retry_suite_ = sh.cipher_suite;
  c_.state.retried = true;
  if (!ech_ && offered_.Has(ext::kEncryptedClientHello)) {
    // After a GREASE offer the extension is only checked for its form.
    auto at = EchRetryConfirmationAt(m.raw);
    if (!at.ok()) return at.err();
  }
  if (ech_) {
    // A server that took the inner hello says so here already, over the
    // inner transcript; from now on only the chosen hellos count.
    auto at = EchRetryConfirmationAt(m.raw);
    if (!at.ok()) return at.err();
    bool accepted = false;
    // Without the extension there is nothing to confirm, and accepted stays false.
    if (*at) {
      // The verdict needs the inner hello's hash, while the main transcript may have to hold the
      // outer hello, so the value is computed on a separate transcript.
      Transcript inner;
      inner.SetHash(suite->hash());
      inner.Add(ech_->inner);
      inner.ReplaceWithMessageHash();
      Bytes want =
          EchConfirmationAfter(inner, ech_->inner_random(), m.raw, **at, kEchHrrAcceptLabel);
      accepted = want.size() == kEchConfirmationSize &&
                 CRYPTO_memcmp(want.data(), m.raw.data() + **at, kEchConfirmationSize) == 0;
    }
    ech_->retry_accepted = accepted;
    if (!accepted) c_.config->verify.name = ech_->public_name;
    // With ECH this is the first entry of the main transcript; without it SendClientHello has
    // already added the hello.
    transcript_.Add(accepted ? ech_->inner : c_.sent_hello);
  }
  transcript_.SetHash(suite->hash());
  // TLS 1.3 replaces the first hello by a message holding its hash. That needs the hash set and
  // only that hello present, so the retry request is added afterwards.
  transcript_.ReplaceWithMessageHash();
  transcript_.Add(m.raw);
  // Also fills retry_share_, the private key that StartTls13 uses for the agreement.
  auto second = c_.hello->BuildRetry(group, sh.cookie, retry_share_);
  if (!second.ok()) return second.err();
  // Middlebox compatibility: the fake ChangeCipherSpec goes before the second hello.
  if (!offered_.session_id.empty() && !ccs_sent_) {
    Status s = io_.EmitChangeCipherSpec();
    if (!s.ok()) return s;
    ccs_sent_ = true;
  }
  if (!ech_) {
    c_.sent_hello = std::move(*second);
    Status s = EmitHandshake(c_.sent_hello);
    if (!s.ok()) return s;
    return HsState::kReadServerHello;
  }
  // The second offer under the same HPKE context, whatever the verdict.
  auto hellos = ech_->sender.SealHellos(*second, offered_.server_name.size(), ech_->outer_random);
  if (!hellos.ok()) return hellos.err();
  ech_->inner = std::move(hellos->inner);
  c_.sent_hello = std::move(hellos->outer);
  // The outer hello always goes on the wire, but the transcript takes the one the server is
  // answering. That is why this path pairs Add with Emit where the path without ECH calls
  // EmitHandshake.
  transcript_.Add(*ech_->retry_accepted ? ech_->inner : c_.sent_hello);
  Status s = Emit(ContentType::kHandshake, c_.sent_hello);
  if (!s.ok()) return s;
  return HsState::kReadServerHello;
}

Result<HsState> Handshaker::StartTls13(const ServerHello& sh) {
  const CipherSuite* suite = FindCipherSuite(sh.cipher_suite);
  if (suite == nullptr || suite->version != kTls13) {
    return Error(Code::kIllegalParameter, "TLS 1.3 with a suite that is not TLS 1.3");
  }
  if (retry_suite_ && *retry_suite_ != sh.cipher_suite) {
    return Error(Code::kIllegalParameter, "the suite changed after HelloRetryRequest");
  }
  // The sizes are compared first, so the byte comparison stays inside both buffers; two empty ids
  // compare equal.
  if (sh.session_id.size() != offered_.session_id.size() ||
      CRYPTO_memcmp(sh.session_id.data(), c_.hello->session_id().data(), sh.session_id.size()) !=
          0) {
    return Error(Code::kIllegalParameter, "the server did not echo the session id");
  }
  // A TLS 1.3 ServerHello travels in the clear and may carry just these two here; other answers
  // belong in EncryptedExtensions.
  for (uint16_t id : sh.extension_ids) {
    if (id != ext::kSupportedVersions && id != ext::kKeyShare) {
      return Error(Code::kUnsupported, "ServerHello extension " + std::to_string(id), alert::kUnsupportedExtension);
    }
  }
  if (!sh.key_share_group) return Error(Code::kHandshakeFailure, "no key share in the ServerHello", alert::kMissingExtension);
  uint16_t group = *sh.key_share_group;
  const KeyShare* share = nullptr;
  if (retry_group_) {
    if (group != *retry_group_) return Error(Code::kIllegalParameter, "the group changed after HelloRetryRequest");
    // After a retry just the new share counts; the shares of the first hello are no longer looked
    // at.
    share = &*retry_share_;
  } else {
    if (IsGrease(group) || !SharesOffered(offered_, group)) {
      return Error(Code::kIllegalParameter, "the server's key share is for a group not offered: " + std::to_string(group));
    }
    share = c_.hello->FindShare(group);
    if (share == nullptr) return Error(Code::kInternal, "no private key for an offered share");
  }
  auto secret = share->Agree(sh.key_share);
  if (!secret.ok()) return secret.err();
  c_.suite = suite;
  c_.state.version = kTls13;
  c_.state.cipher_suite = suite->id;
  c_.state.group = group;
  // After a retry the hash is already set and the first hello condensed; the suite check above
  // ensures it is still the right hash.
  if (!retry_group_) transcript_.SetHash(suite->hash());
  ks_.emplace(suite->hash());
  ks_->SetSharedSecret(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  // The transcript ends with the ServerHello here, which is the point where TLS 1.3 defines both
  // handshake secrets.
  ks_->DeriveHandshake(transcript_.Hash());
  c_.KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", ks_->client_handshake());
  c_.KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", ks_->server_handshake());
  // A message may not span a key change: leftover bytes came in unprotected and must not be read
  // as encrypted ones.
  if (io_.buffered()) return AcrossKeyChange();
  // Only reading switches now. Writing waits for SendClientFinished, whose ChangeCipherSpec must
  // go out unprotected.
  Status s = c_.InstallRead13(ks_->server_handshake());
  if (!s.ok()) return s;
  return HsState::kReadEncryptedExtensions;
}

Result<HsState> Handshaker::ReadEncryptedExtensions(const HandshakeMessage& m) {
  if (m.type != hs::kEncryptedExtensions) return UnexpectedMessage("EncryptedExtensions", m.type);
  auto ee = ParseEncryptedExtensions(m.body);
  if (!ee.ok()) return ee.err();
  for (uint16_t id : ee->extension_ids) {
    if (!offered_.Has(id)) {
      return Error(Code::kUnsupported, "unrequested extension " + std::to_string(id), alert::kUnsupportedExtension);
    }
  }
  if (ee->alpn) {
    if (!OfferedAlpn(offered_, *ee->alpn)) return Error(Code::kIllegalParameter, "the server chose ALPN " + *ee->alpn);
    c_.state.alpn = *ee->alpn;
  }
  if (c_.quic != nullptr) {
    // QUIC cannot run without the peer's transport parameters, so their absence is fatal there and
    // ignored over plain TLS.
    if (!ee->quic_transport_parameters) {
      return Error(Code::kHandshakeFailure, "no QUIC transport parameters from the server", alert::kMissingExtension);
    }
    c_.quic_peer_parameters.assign(ee->quic_transport_parameters->begin(), ee->quic_transport_parameters->end());
  }
  if (ee->ech_retry_configs) {
    // Retry configs make sense only after a refusal, so together with an accepted inner hello they
    // are an error.
    if (c_.state.ech_accepted) {
      return Error(Code::kUnsupported, "retry configs although the inner hello was taken", alert::kUnsupportedExtension);
    }
    // After a GREASE offer ech_ is empty and the configs are dropped.
    if (ech_) c_.state.ech_retry_configs = std::move(*ee->ech_retry_configs);
  }
  // The TLS 1.3 limit counts the content type byte as well, so one is taken off: 1025 allows 1024
  // bytes of data. A large limit cannot raise the value above kMaxPlaintext.
  if (ee->record_size_limit) c_.write_limit = std::min<size_t>(kMaxPlaintext, *ee->record_size_limit - 1);
  // The settings exchange applies only if we offered settings for the very protocol ALPN chose.
  // The codepoint is kept because our reply must use the same one.
  if (ee->alps_codepoint && !c_.state.alpn.empty() &&
      std::find(offered_.alps.begin(), offered_.alps.end(), c_.state.alpn) != offered_.alps.end()) {
    alps_codepoint_ = ee->alps_codepoint;
  }
  transcript_.Add(m.raw);
  return HsState::kReadCertificateOrRequest;
}

Result<HsState> Handshaker::ReadCertificateOrRequest(const HandshakeMessage& m) {
  // The request is optional, so any other message is handled as the Certificate, and
  // ReadCertificate rejects it if it is not one.
  if (m.type != hs::kCertificateRequest) return ReadCertificate(m);
  auto cr = ParseCertificateRequest13(m.body);
  if (!cr.ok()) return cr.err();
  certificate_requested_ = true;
  // Our Certificate has to repeat this context.
  certificate_request_context_.assign(cr->context.begin(), cr->context.end());
  certificate_request_ = RequestInfoOf(*cr, kTls13);
  transcript_.Add(m.raw);
  return HsState::kReadCertificate;
}

// Checks the server's chain for both versions and leaves the result in verified_. That proves the
// chain, not that the peer holds the leaf's key; the signature check that follows consumes
// verified_ to show that.
Status Handshaker::VerifyCertificateMessage(ByteSpan body, bool tls13) {
  auto cm = ParseCertificate(body, tls13);
  if (!cm.ok()) return cm.err();
  if (tls13 && !cm->request_context.empty()) {
    return Error(Code::kIllegalParameter, "server certificate with a request context");
  }
  auto chain = ParsePeerCertificates(*cm);
  if (!chain.ok()) return chain.err();
  // Recorded before verification, so the chain the server sent can be seen in the state even when
  // VerifyPeer refuses it.
  c_.state.peer_certificates = *chain;
  auto v = VerifyPeer(*chain, c_.config->verify);
  if (!v.ok()) return v.err();
  c_.state.verified_chain = v->verified();
  if (tls13) {
    // TLS 1.3 carries these staples in the leaf's entry; in TLS 1.2 the OCSP response comes in a
    // CertificateStatus message.
    Staples staples = ParseEntryStaples(cm->entries.front().extensions);
    c_.state.ocsp_response = std::move(staples.ocsp_response);
    c_.state.signed_certificate_timestamps = std::move(staples.signed_certificate_timestamps);
  }
  verified_.emplace(std::move(*v));
  return Ok();
}

Result<HsState> Handshaker::ReadCertificate(const HandshakeMessage& m) {
  Status s;
  if (m.type == hs::kCertificate) {
    s = VerifyCertificateMessage(m.body, true);
  } else if (m.type == hs::kCompressedCertificate && !offered_.cert_compression.empty()) {
    auto cc = ParseCompressedCertificate(m.body);
    if (!cc.ok()) return cc.err();
    auto plain = DecompressCertificate(*cc, offered_.cert_compression);
    if (!plain.ok()) return plain.err();
    s = VerifyCertificateMessage(*plain, true);
  } else {
    return UnexpectedMessage("Certificate", m.type);
  }
  if (!s.ok()) return s;
  // The transcript takes the message as it arrived, so a compressed certificate is hashed in its
  // compressed form.
  transcript_.Add(m.raw);
  return HsState::kReadCertificateVerify;
}

Result<HsState> Handshaker::ReadCertificateVerify(const HandshakeMessage& m) {
  if (m.type != hs::kCertificateVerify) return UnexpectedMessage("CertificateVerify", m.type);
  auto cv = ParseCertificateVerify(m.body);
  if (!cv.ok()) return cv.err();
  if (!verified_) return Error(Code::kInternal, "CertificateVerify before the certificate check");
  std::vector<uint16_t> accepted = offered_.signature_algorithms;
  // These schemes are accepted even when the hello did not list them.
  accepted.insert(accepted.end(), c_.config->extra_signature_schemes.begin(),
                  c_.config->extra_signature_schemes.end());
  // The signature covers the transcript through the Certificate, so this message is added only
  // after the check. The chain is moved in, and a failure leaves neither verified_ nor
  // authenticated_ set.
  auto auth = CheckCertificateVerify13(std::move(*verified_), *cv, transcript_.Hash(), accepted);
  verified_.reset();
  if (!auth.ok()) return auth.err();
  authenticated_.emplace(std::move(*auth));
  c_.state.peer_signature_scheme = cv->scheme;
  transcript_.Add(m.raw);
  return HsState::kReadFinished;
}

Result<HsState> Handshaker::ReadFinished(const HandshakeMessage& m) {
  if (m.type != hs::kFinished) return UnexpectedMessage("Finished", m.type);
  if (!authenticated_) return Error(Code::kInternal, "Finished before the server was authenticated");
  // The MAC covers everything through the CertificateVerify, so the hash is taken before the
  // Finished itself is added.
  Bytes want = ks_->FinishedMac(ks_->server_handshake(), transcript_.Hash());
  auto got = ParseFinished(m.body, want.size());
  if (!got.ok()) return got.err();
  if (CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return Error(Code::kBadFinished, "the server's Finished does not match");
  }
  if (ech_ && !c_.state.ech_accepted) {
    // The public name's server is authenticated; the connection is not the
    // one asked for. The ech_required alert goes under our handshake key.
    Status s = c_.InstallWrite13(ks_->client_handshake());
    if (!s.ok()) return s;
    return Error(Code::kEchRejected, c_.state.ech_retry_configs.empty()
                                         ? "the server refused the encrypted hello and sent no retry configs"
                                         : "the server refused the encrypted hello and sent retry configs");
  }
  transcript_.Add(m.raw);
  // The application secrets cover the server's Finished but none of our own messages, so they are
  // derived here and not in SendClientFinished.
  ks_->DeriveApplication(transcript_.Hash());
  c_.KeyLog("CLIENT_TRAFFIC_SECRET_0", ks_->client_application());
  c_.KeyLog("SERVER_TRAFFIC_SECRET_0", ks_->server_application());
  if (io_.buffered()) return AcrossKeyChange();
  // Kept in the connection because the Handshaker and its key schedule end with the handshake.
  c_.server_secret = ks_->server_application();
  Status s = c_.InstallRead13(c_.server_secret);
  if (!s.ok()) return s;
  return HsState::kSendClientFinished;
}

// Our Certificate (empty when there is none to give) and, with a
// certificate, its CertificateVerify over the transcript so far.
Status Handshaker::SendClientCertificate13() {
  auto cert = PickClientCertificate(c_.config->get_client_certificate, certificate_request_);
  if (!cert.ok()) return cert.err();
  uint16_t scheme = 0;
  if (!cert->chain.empty()) {
    auto chosen = ChooseClientScheme(cert->key.get(), certificate_request_.signature_schemes, true);
    if (!chosen.ok()) return chosen.err();
    scheme = *chosen;
  }
  // Emitted before the hash below is taken, because our signature must cover our own Certificate.
  Status s = EmitHandshake(ClientCertificateMessage(cert->chain, certificate_request_context_, true));
  // An empty Certificate is a valid answer to the request, and with no key there is nothing to
  // sign.
  if (!s.ok() || cert->chain.empty()) return s;
  auto cv = ClientCertificateVerify13(cert->key.get(), scheme, transcript_.Hash());
  if (!cv.ok()) return cv.err();
  return EmitHandshake(*cv);
}

Result<HsState> Handshaker::SendClientFinished() {
  if (!offered_.session_id.empty() && !ccs_sent_) {
    Status s = io_.EmitChangeCipherSpec();
    if (!s.ok()) return s;
    ccs_sent_ = true;
  }
  // Our remaining handshake messages go under the handshake key, while the ChangeCipherSpec above
  // had to leave in the clear.
  Status s = c_.InstallWrite13(ks_->client_handshake());
  if (!s.ok()) return s;
  if (alps_codepoint_) {
    // Our settings for the negotiated protocol: none.
    Bytes ee;
    bytes::ByteWriter w(ee);
    w.U8(hs::kEncryptedExtensions);
    w.Prefixed(3, [&] {
      // The message is 10 bytes: one type byte, a 3-byte length of 6, a 2-byte list length of 4,
      // the codepoint and a zero length for the empty settings.
      w.Prefixed(2, [&] {
        w.U16(*alps_codepoint_);
        w.U16(0);
      });
    });
    s = EmitHandshake(ee);
    if (!s.ok()) return s;
  }
  if (certificate_requested_) {
    s = SendClientCertificate13();
    if (!s.ok()) return s;
  }
  // Taken after the optional settings and certificate messages, as our Finished covers them too.
  Bytes mac = ks_->FinishedMac(ks_->client_handshake(), transcript_.Hash());
  Bytes fin;
  bytes::ByteWriter w(fin);
  w.U8(hs::kFinished);
  w.Prefixed(3, [&] { w.Bytes(mac); });
  s = EmitHandshake(fin);
  if (!s.ok()) return s;
  c_.client_secret = ks_->client_application();
  // Must follow the Finished, which the server still reads under the handshake key.
  s = c_.InstallWrite13(c_.client_secret);
  if (!s.ok()) return s;
  // Replaces the chain recorded on arrival with the one that passed the signature check.
  c_.state.peer_certificates = authenticated_->shared_chain();
  return HsState::kDone;
}

}  // namespace tivane::platform::tls::internal
