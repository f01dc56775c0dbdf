/*
 * Decides whether a server's certificates are acceptable and whether the server holds the leaf's
 * key. ParsePeerCertificates turns the message into a shared chain, VerifyPeer checks it by pins
 * or roots and yields a VerifiedChain, and the CertificateVerify or ServerKeyExchange check
 * consumes that to yield a ServerAuthenticated. Each stage takes the previous one's result, so the
 * signature is checked after the chain. Parsing by libcrypto is put off until something needs it,
 * and an Ed25519 leaf key is taken straight from the DER. The OpenSSL error queue is cleared after
 * calls that may fail, so stale errors do not mislead later code on the thread.
 */
#include "platform/tls/cert_verifier.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "platform/tls/cert_fields.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // Frees the stack alone, not its certificates: they belong to the PeerCertificates they were
  // borrowed from.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Sorts OpenSSL's many results into a date, a name or an issuer problem, and keeps its text as the
// message. Whatever is not listed, such as a wrong purpose, becomes kBadCertificate.
Error MapVerifyError(int err) {
  std::string text = X509_verify_cert_error_string(err);
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error(Code::kCertificateExpired, text);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error(Code::kNameMismatch, text);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:  // an anchor of that name, but not the issuer
      return Error(Code::kUntrustedChain, text);
    default:
      return Error(Code::kBadCertificate, text);
  }
}

// Turns "[::1]" into "::1", since the address parser does not take brackets. Other names come back
// unchanged.
std::string StripBrackets(const std::string& n) {
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') return n.substr(1, n.size() - 2);
  return n;
}

// X509_check_ca has several positive answers for different kinds of CA, not only 1, hence the
// comparison with zero.
bool IsCa(X509* x) { return X509_check_ca(x) > 0; }

}  // namespace

Sha256 CertificateSha256(ByteSpan der) {
  Sha256 out{};
  unsigned len = 0;
  EVP_Digest(der.data(), der.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

namespace {

X509Ptr ParseX509(ByteSpan der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p short of the end means trailing bytes, which are
  // refused.
  if (x == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return x;
}

}  // namespace

// The first call does the parsing and concurrent callers wait for it, so a shared chain can be
// used from several threads. An entry that fails to parse stays null, and callers must check for
// that. Add must be finished before the first call, because call_once does not run again for later
// entries.
const std::vector<X509Ptr>& PeerCertificates::parsed() const {
  std::call_once(parse_once_, [this] {
    parsed_.resize(der.size());
    for (size_t i = 0; i < der.size(); ++i) {
      // Entries that came with a parsed certificate through Add are kept as they are.
      if (!parsed_[i]) parsed_[i] = ParseX509(der[i]);
    }
  });
  return parsed_;
}

// parsed_ is kept index for index with der; a null x marks a certificate to be parsed later.
void PeerCertificates::Add(Bytes d, X509Ptr x) {
  parsed_.resize(der.size());
  der.push_back(std::move(d));
  parsed_.push_back(std::move(x));
}

// Entries keep the order of the message, so index 0 is the leaf. The DER is copied, and the result
// does not depend on the message's buffers.
Result<std::shared_ptr<const PeerCertificates>> ParsePeerCertificates(const CertificateMessage& m) {
  if (m.entries.empty()) return Error(Code::kBadCertificate, "the server sent no certificate");
  auto pc = std::make_shared<PeerCertificates>();
  for (const CertificateEntry& e : m.entries) {
    // What our reader takes is parsed when first asked for; what it does not
    // take, libcrypto must take now, as before.
    X509Ptr x;
    if (!ReadCertificateFields(e.der)) {
      x = ParseX509(e.der);
      // The chain's size so far is the index of the entry at hand, so the first certificate is
      // reported as 0.
      if (!x)
        return Error(Code::kBadCertificate,
                     "certificate " + std::to_string(pc->der.size()) + " does not parse");
    }
    pc->Add(Bytes(e.der.begin(), e.der.end()), std::move(x));
  }
  return std::shared_ptr<const PeerCertificates>(pc);
}

namespace {

// The leaf's key when libcrypto must hold it: an Ed25519 key (a REALITY
// server's) is read straight from the DER into `ed25519` instead.
PkeyPtr LeafKey(const PeerCertificates& chain, std::optional<crypto::ed25519::PublicKey>& ed25519) {
  if (chain.der.empty()) return nullptr;
  auto f = ReadCertificateFields(chain.der[0]);
  if (f && IsEd25519Algorithm(f->spki_algorithm)) {
    // Checked before the copy, whose destination has a fixed size.
    if (f->public_key.size() != crypto::ed25519::kPublicKeySize) return nullptr;
    ed25519.emplace();
    std::copy(f->public_key.begin(), f->public_key.end(), ed25519->begin());
    return nullptr;
  }
  const X509Ptr& leaf = chain.parsed()[0];
  return PkeyPtr(leaf ? X509_get_pubkey(leaf.get()) : nullptr);
}

}  // namespace

namespace {

// A verified chain whose anchor has a distrust-after date holds only
// certificates issued up to that date.
Status CheckDistrustAfter(X509_STORE_CTX* ctx, X509_STORE* store) {
  // The list belongs to the store, so a store without one, or an anchor not on it, passes
  // unchanged.
  const DistrustList* distrust = RootStore::DistrustOf(store);
  if (distrust == nullptr) return Ok();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
  int n = built ? sk_X509_num(built) : 0;
  if (n == 0) return Ok();
  // The built chain runs from the leaf to the anchor, so the anchor is last. With a chain of 3 it
  // is at index 2.
  X509* anchor = sk_X509_value(built, n - 1);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is freed with
  // OPENSSL_free once hashed.
  int len = i2d_X509(anchor, &der);
  if (len <= 0) return Error(Code::kInternal, "i2d_X509");
  Sha256 h = CertificateSha256({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  auto it = distrust->find(h);
  if (it == distrust->end()) return Ok();
  for (int i = 0; i < n; ++i) {
    // A positive result means issued later than the limit; a certificate issued at that very
    // second still passes. The loop includes the anchor.
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(sk_X509_value(built, i)), it->second.after) > 0) {
      return Error(Code::kUntrustedChain,
                   "certificate issued after distrust-after date \"" + it->second.text + "\"");
    }
  }
  return Ok();
}

}  // namespace

// Builds and checks a path from the leaf to a certificate in store, for the given name and time.
// built may be null; otherwise the path's DER is appended to it, leaf first, and only after all
// checks have passed.
Status VerifyChain(const PeerCertificates& chain, X509_STORE* store, const std::string& name,
                   std::optional<std::time_t> time, std::vector<Bytes>* built) {
  if (store == nullptr) return Error(Code::kConfig, "no root store configured");
  if (name.empty()) return Error(Code::kConfig, "no server name to verify the certificate against");
  const std::vector<X509Ptr>& parsed = chain.parsed();
  if (parsed.empty()) return Error(Code::kBadCertificate, "no certificate");
  // Every certificate sent must parse, even one that the path would not use.
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i])
      return Error(Code::kBadCertificate, "certificate " + std::to_string(i) + " does not parse");
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // The leaf is handed over separately, so the helpers start at 1. The stack only borrows them,
  // and chain must outlive ctx.
  for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(untrusted.get(), parsed[i].get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, parsed[0].get(), untrusted.get()) != 1) {
    return Error(Code::kInternal, "X509_STORE_CTX_init");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets a certificate in the store end the path even if it is not self-signed. VerifyPeer needs
  // this when the pinned CA is an intermediate.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Without an explicit time, OpenSSL uses the current one.
  if (time) X509_VERIFY_PARAM_set_time(param, *time);
  std::string bare = StripBrackets(name);
  int set = 0;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(bare.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    set = X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
  }
  // A host name leaves an error in the queue from the address attempt above.
  ERR_clear_error();
  if (set != 1) return Error(Code::kConfig, "unusable server name for verification: " + name);
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  // The reason is held in the context, not in the error queue, so clearing the queue first loses
  // nothing.
  if (ok != 1) return MapVerifyError(X509_STORE_CTX_get_error(ctx.get()));
  Status distrust = CheckDistrustAfter(ctx.get(), store);
  if (!distrust.ok() || built == nullptr) return distrust;
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(path); ++i) {
    X509* x = sk_X509_value(path, i);
    // The first call only measures. The second writes and advances its pointer, so it is given the
    // copy p.
    int len = i2d_X509(x, nullptr);
    if (len <= 0) continue;
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    built->push_back(std::move(der));
  }
  return distrust;
}

// Pins take precedence: when any are set, neither the roots nor skip_chain_check is consulted. A
// pinned leaf is accepted with no check of path, name or dates, while a pinned CA becomes the sole
// anchor for a full check. verified_ stays empty where no path was built.
Result<VerifiedChain> VerifyPeer(std::shared_ptr<const PeerCertificates> chain, const VerifyOptions& o) {
  if (!chain || chain->der.empty())
    return Error(Code::kBadCertificate, "the server sent no certificate");
  auto pinned = [&](const Bytes& der) {
    Sha256 h = CertificateSha256(der);
    return std::any_of(o.pinned_sha256.begin(), o.pinned_sha256.end(),
                       [&](const Sha256& p) { return CRYPTO_memcmp(p.data(), h.data(), h.size()) == 0; });
  };
  Status st;
  std::vector<Bytes> built;
  if (!o.pinned_sha256.empty()) {
    if (!pinned(chain->der[0])) {
      std::unique_ptr<X509_STORE, StoreFree> only;
      // Stops at the first pinned CA, searching from index 1 because the leaf was compared above.
      // A pinned certificate that is not a CA does not count, since it could not vouch for the
      // leaf.
      for (size_t i = 1; i < chain->der.size() && !only; ++i) {
        X509* ca = chain->parsed()[i].get();
        if (ca == nullptr || !IsCa(ca) || !pinned(chain->der[i])) continue;
        only.reset(X509_STORE_new());
        // The store takes its own reference, so both it and the parsed chain may release the
        // certificate.
        X509_STORE_add_cert(only.get(), ca);
      }
      if (!only) return Error(Code::kPinMismatch, "no certificate of the chain matches a pinned SHA-256");
      st = VerifyChain(*chain, only.get(), o.name, o.time, &built);
    }
  } else if (!o.skip_chain_check) {
    if (!o.roots) return Error(Code::kConfig, "no root store configured");
    st = VerifyChain(*chain, o.roots->store(), o.name, o.time, &built);
  }
  if (!st.ok()) return st;
  // Runs after the built-in checks, so it can refuse a chain they accepted but cannot rescue one
  // they refused. With skip_chain_check and no pins, it is the only check of the chain.
  if (o.callback) {
    st = o.callback(*chain);
    if (!st.ok()) return st;
  }
  std::optional<crypto::ed25519::PublicKey> ed25519;
  // Read while chain is still held here; the VerifiedChain constructors below take it over.
  PkeyPtr key = LeafKey(*chain, ed25519);
  if (ed25519) {
    VerifiedChain v(std::move(chain), *ed25519);
    v.verified_ = std::move(built);
    return v;
  }
  if (key == nullptr) {
    ERR_clear_error();
    return Error(Code::kBadCertificate, "the leaf's public key does not parse");
  }
  VerifiedChain v(std::move(chain), std::move(key));
  v.verified_ = std::move(built);
  return v;
}

namespace {

// Ours accepts exactly what OpenSSL's does, at half its cost or less.
Status VerifyEd25519(const crypto::ed25519::PublicKey& pub, ByteSpan message, ByteSpan signature) {
  // The size test must come first, because first<>() requires at least that many bytes.
  if (signature.size() != crypto::ed25519::kSignatureSize ||
      !crypto::ed25519::Verify(pub, message, signature.first<crypto::ed25519::kSignatureSize>())) {
    return Error(Code::kBadSignature, "the server's signature does not verify");
  }
  return Ok();
}

// Serves keys held by libcrypto, pulling out the raw bytes so that both forms end in the same
// verifier.
Status VerifyEd25519(EVP_PKEY* key, ByteSpan message, ByteSpan signature) {
  crypto::ed25519::PublicKey pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestVerifyInit");
  }
  return VerifyEd25519(pub, message, signature);
}

// One signature by `key`, or by the Ed25519 key `raw` when that is set.
Status VerifyWith(EVP_PKEY* key, const crypto::ed25519::PublicKey* raw, uint16_t scheme, ByteSpan message,
                  ByteSpan signature, bool tls13) {
  const EVP_MD* md = nullptr;
  int key_type = raw != nullptr ? EVP_PKEY_ED25519 : EVP_PKEY_get_base_id(key);
  bool pss = false;
  int want_type = 0;
  const char* curve = nullptr;
  switch (scheme) {
    case sig::kEcdsaP256Sha256: md = EVP_sha256(), want_type = EVP_PKEY_EC, curve = "prime256v1"; break;
    case sig::kEcdsaP384Sha384: md = EVP_sha384(), want_type = EVP_PKEY_EC, curve = "secp384r1"; break;
    case sig::kEcdsaP521Sha512: md = EVP_sha512(), want_type = EVP_PKEY_EC, curve = "secp521r1"; break;
    case sig::kEcdsaSha1: md = EVP_sha1(), want_type = EVP_PKEY_EC; break;
    case sig::kRsaPssRsaeSha256: md = EVP_sha256(), want_type = EVP_PKEY_RSA, pss = true; break;
    case sig::kRsaPssRsaeSha384: md = EVP_sha384(), want_type = EVP_PKEY_RSA, pss = true; break;
    case sig::kRsaPssRsaeSha512: md = EVP_sha512(), want_type = EVP_PKEY_RSA, pss = true; break;
    case sig::kRsaPssPssSha256: md = EVP_sha256(), want_type = EVP_PKEY_RSA_PSS, pss = true; break;
    case sig::kRsaPssPssSha384: md = EVP_sha384(), want_type = EVP_PKEY_RSA_PSS, pss = true; break;
    case sig::kRsaPssPssSha512: md = EVP_sha512(), want_type = EVP_PKEY_RSA_PSS, pss = true; break;
    case sig::kRsaPkcs1Sha256: md = EVP_sha256(), want_type = EVP_PKEY_RSA; break;
    case sig::kRsaPkcs1Sha384: md = EVP_sha384(), want_type = EVP_PKEY_RSA; break;
    case sig::kRsaPkcs1Sha512: md = EVP_sha512(), want_type = EVP_PKEY_RSA; break;
    case sig::kRsaPkcs1Sha1: md = EVP_sha1(), want_type = EVP_PKEY_RSA; break;
    case sig::kEd25519: want_type = EVP_PKEY_ED25519; break;
    case sig::kEd448: want_type = EVP_PKEY_ED448; break;
    default: return Error(Code::kIllegalParameter, "unknown signature scheme " + std::to_string(scheme));
  }
  // SHA-1 and PKCS#1 v1.5 schemes remain usable for TLS 1.2 and are refused when tls13 is set.
  bool legacy = scheme == sig::kEcdsaSha1 || scheme == sig::kRsaPkcs1Sha1 || scheme == sig::kRsaPkcs1Sha256 ||
                scheme == sig::kRsaPkcs1Sha384 || scheme == sig::kRsaPkcs1Sha512;
  if (tls13 && legacy) return Error(Code::kIllegalParameter, "signature scheme not allowed in TLS 1.3");
  // RSA and RSA-PSS keys are distinct types, so a kRsaPssRsae scheme does not fit a key marked for
  // PSS only.
  if (key_type != want_type) return Error(Code::kIllegalParameter, "signature scheme does not fit the leaf key");
  // TLS 1.3 ties an ECDSA scheme to a curve, while TLS 1.2 names only the hash. kEcdsaP256Sha256
  // with a secp384r1 key thus passes here for 1.2 and is refused for 1.3.
  if (curve != nullptr && tls13) {
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1 || std::string(name) != curve) {
      return Error(Code::kIllegalParameter, "ECDSA scheme does not fit the leaf's curve");
    }
  }
  if (scheme == sig::kEd25519) return raw != nullptr ? VerifyEd25519(*raw, message, signature)
                                                     : VerifyEd25519(key, message, signature);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Points into ctx once the init succeeds and is freed with it, so it must not be freed
  // separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestVerifyInit");
  }
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    ERR_clear_error();
    return Error(Code::kInternal, "pss parameters");
  }
  // The one-shot call serves every remaining scheme, including Ed448, which has no digest and
  // cannot be fed in parts.
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();
  if (ok != 1) return Error(Code::kBadSignature, "the server's signature does not verify");
  return Ok();
}

}  // namespace

// For a caller with a libcrypto key of its own; key must not be null here, since no raw key stands
// in for it.
Status VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteSpan message, ByteSpan signature, bool tls13) {
  return VerifyWith(key, nullptr, scheme, message, signature, tls13);
}

// key_ is empty when the Ed25519 key is held raw, so that case is answered without touching it.
int VerifiedChain::leaf_key_type() const {
  return ed25519_ ? EVP_PKEY_ED25519 : EVP_PKEY_get_base_id(key_.get());
}

Status VerifiedChain::VerifyLeafSignature(uint16_t scheme, ByteSpan message, ByteSpan signature, bool tls13) const {
  return VerifyWith(key_.get(), ed25519_ ? &*ed25519_ : nullptr, scheme, message, signature, tls13);
}

Result<ServerAuthenticated> CheckCertificateVerify13(VerifiedChain&& chain, const CertificateVerify& cv,
                                                     ByteSpan transcript_hash, const std::vector<uint16_t>& offered) {
  // The peer may only use what it was offered, even if the key could verify another scheme.
  if (std::find(offered.begin(), offered.end(), cv.scheme) == offered.end()) {
    return Error(Code::kIllegalParameter, "CertificateVerify uses a scheme not offered: " + std::to_string(cv.scheme));
  }
  // The signed content is 64 spaces, the context string, a zero byte and the transcript hash. With
  // a 32-byte hash that makes 64 + 33 + 1 + 32 = 130 bytes. The label sets it apart from
  // signatures made for other purposes, so it must match byte for byte.
  std::string prefix(64, ' ');
  prefix += "TLS 1.3, server CertificateVerify";
  Bytes content(prefix.begin(), prefix.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  Status s = chain.VerifyLeafSignature(cv.scheme, content, cv.signature, true);
  if (!s.ok()) return s;
  // Made only once the signature has verified, so holding one stands for a completed check. It
  // shares the certificates rather than copying them.
  return ServerAuthenticated(chain.shared_chain());
}

Result<ServerAuthenticated> CheckServerKeyExchange12(VerifiedChain&& chain, const ServerKeyExchange12& ske,
                                                     ByteSpan client_random, ByteSpan server_random,
                                                     const std::vector<uint16_t>& offered) {
  if (std::find(offered.begin(), offered.end(), ske.scheme) == offered.end()) {
    return Error(Code::kIllegalParameter, "ServerKeyExchange uses a scheme not offered: " + std::to_string(ske.scheme));
  }
  // The order is fixed by what the server signed: client random, server random, then the
  // parameters. The randoms tie the signature to this handshake, so one recorded from another does
  // not verify.
  Bytes content(client_random.begin(), client_random.end());
  content.insert(content.end(), server_random.begin(), server_random.end());
  content.insert(content.end(), ske.params.begin(), ske.params.end());
  // Passing false admits the older schemes and leaves the curve unchecked.
  Status s = chain.VerifyLeafSignature(ske.scheme, content, ske.signature, false);
  if (!s.ok()) return s;
  return ServerAuthenticated(chain.shared_chain());
}

}  // namespace tivane::platform::tls
