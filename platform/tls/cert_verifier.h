#pragma once

// The server's certificate check. Verify is the only way to obtain a
// VerifiedChain, and the CertificateVerify check needs one (it holds the
// leaf key), so a handshake cannot reach "authenticated" without passing
// through the check. The same holds for ServerAuthenticated, which only the
// CertificateVerify check creates and which the Finished step requires.

#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"
#include "platform/tls/messages.h"
#include "platform/tls/root_store.h"

namespace tivane::platform::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The server's chain, leaf first, as sent and as parsed. libcrypto parses a
// certificate on first use of parsed(): OpenSSL 3 builds a key decoder for
// each, which costs more than the rest of a REALITY client's check, and that
// check reads the few fields it needs from the DER (cert_fields.h).
class PeerCertificates {
 public:
  PeerCertificates() = default;
  PeerCertificates(PeerCertificates&& o) noexcept
      : der(std::move(o.der)), parsed_(std::move(o.parsed_)) {}
  PeerCertificates& operator=(PeerCertificates&& o) noexcept {
    der = std::move(o.der);
    parsed_ = std::move(o.parsed_);
    return *this;
  }

  std::vector<Bytes> der;

  // One per der; null for one that libcrypto refuses.
  const std::vector<X509Ptr>& parsed() const;
  // A certificate already parsed, and its DER.
  void Add(Bytes der, X509Ptr parsed);

 private:
  mutable std::once_flag parse_once_;
  mutable std::vector<X509Ptr> parsed_;
};
Result<std::shared_ptr<const PeerCertificates>> ParsePeerCertificates(const CertificateMessage& message);

// SHA-256 of a certificate's DER encoding: what pins are made of.
Sha256 CertificateSha256(ByteSpan der);

struct VerifyOptions {
  // Trust anchors; required unless skip_chain_check is set or a leaf pin matches.
  std::shared_ptr<const RootStore> roots;
  // Host name or IP literal (IPv6 bracketed or not) the leaf must name.
  std::string name;
  // A leaf whose hash is pinned is accepted as is; a pinned CA of the chain
  // becomes the only anchor; when pins are set and none matches, the chain is refused.
  std::vector<Sha256> pinned_sha256;
  // The chain and name check is left to `callback` alone.
  bool skip_chain_check = false;
  // Runs after the library's own checks; an error refuses the chain.
  std::function<Status(const PeerCertificates&)> callback;
  // Verification time; now when unset.
  std::optional<std::time_t> time;
};

class VerifiedChain {
 public:
  VerifiedChain(VerifiedChain&&) = default;
  VerifiedChain& operator=(VerifiedChain&&) = default;
  VerifiedChain(const VerifiedChain&) = delete;
  VerifiedChain& operator=(const VerifiedChain&) = delete;

  const PeerCertificates& chain() const { return *chain_; }
  std::shared_ptr<const PeerCertificates> shared_chain() const { return chain_; }
  // The path verification built, leaf to anchor (DER); empty when the chain
  // was not checked (a pinned leaf, checks left to the callback).
  const std::vector<Bytes>& verified() const { return verified_; }
  // EVP_PKEY_ED25519, EVP_PKEY_EC, EVP_PKEY_RSA, ...
  int leaf_key_type() const;
  // The signature of the leaf's key over `message`; refuses schemes that do
  // not fit the key or version.
  Status VerifyLeafSignature(uint16_t scheme, ByteSpan message, ByteSpan signature, bool tls13) const;

 private:
  friend Result<VerifiedChain> VerifyPeer(std::shared_ptr<const PeerCertificates>, const VerifyOptions&);
  VerifiedChain(std::shared_ptr<const PeerCertificates> c, PkeyPtr k) : chain_(std::move(c)), key_(std::move(k)) {}
  VerifiedChain(std::shared_ptr<const PeerCertificates> c, const crypto::ed25519::PublicKey& k)
      : chain_(std::move(c)), ed25519_(k) {}
  std::shared_ptr<const PeerCertificates> chain_;
  std::vector<Bytes> verified_;
  // An Ed25519 leaf (a REALITY server's) is kept as its bytes: an EVP_PKEY
  // of it cost more than the signature check, every handshake.
  PkeyPtr key_;
  std::optional<crypto::ed25519::PublicKey> ed25519_;
};

Result<VerifiedChain> VerifyPeer(std::shared_ptr<const PeerCertificates> chain, const VerifyOptions& options);

// Chain and name verification of `chain` against `store` alone; built, when
// given, receives the path found, leaf to anchor.
Status VerifyChain(const PeerCertificates& chain, X509_STORE* store, const std::string& name,
                   std::optional<std::time_t> time, std::vector<Bytes>* built = nullptr);

class ServerAuthenticated {
 public:
  ServerAuthenticated(ServerAuthenticated&&) = default;
  ServerAuthenticated& operator=(ServerAuthenticated&&) = default;
  const PeerCertificates& chain() const { return *chain_; }
  std::shared_ptr<const PeerCertificates> shared_chain() const { return chain_; }

 private:
  friend Result<ServerAuthenticated> CheckCertificateVerify13(VerifiedChain&&, const CertificateVerify&, ByteSpan,
                                                              const std::vector<uint16_t>&);
  friend Result<ServerAuthenticated> CheckServerKeyExchange12(VerifiedChain&&, const ServerKeyExchange12&, ByteSpan,
                                                              ByteSpan, const std::vector<uint16_t>&);
  explicit ServerAuthenticated(std::shared_ptr<const PeerCertificates> c) : chain_(std::move(c)) {}
  std::shared_ptr<const PeerCertificates> chain_;
};

// TLS 1.3: the signature over the transcript hash up to the Certificate.
Result<ServerAuthenticated> CheckCertificateVerify13(VerifiedChain&& chain, const CertificateVerify& cv,
                                                     ByteSpan transcript_hash, const std::vector<uint16_t>& offered);
// TLS 1.2: the signature over client random, server random and the ECDH params.
Result<ServerAuthenticated> CheckServerKeyExchange12(VerifiedChain&& chain, const ServerKeyExchange12& ske,
                                                     ByteSpan client_random, ByteSpan server_random,
                                                     const std::vector<uint16_t>& offered);

// One signature with one scheme; refuses schemes that do not fit the key or version.
Status VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteSpan message, ByteSpan signature, bool tls13);

}  // namespace tivane::platform::tls
