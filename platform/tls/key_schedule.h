#pragma once

// HKDF (RFC 5869), the running transcript hash and the TLS 1.3 key schedule
// (RFC 8446 section 7), plus the TLS 1.2 PRF (RFC 5246 section 5).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/tls/error.h"

namespace tivane::platform::tls {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

Bytes HkdfExtract(const EVP_MD* md, ByteSpan salt, ByteSpan ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteSpan prk, ByteSpan info, size_t length);
Bytes HkdfExpandLabel(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan context,
                      size_t length);
Bytes Hmac(const EVP_MD* md, ByteSpan key, ByteSpan data);
// The provider's own digest for a legacy one such as EVP_sha256(), fetched
// once: OpenSSL looks a legacy digest up again at every init.
const EVP_MD* FetchedDigest(const EVP_MD* md);
Bytes Digest(const EVP_MD* md, ByteSpan data);
// TLS 1.2 P_hash PRF.
Bytes Prf12(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan seed, size_t length);

// The transcript of handshake messages. Before the hash is known (until the
// ServerHello) the messages are kept and hashed once it is chosen.
class Transcript {
 public:
  Transcript();
  void Add(ByteSpan message);
  void SetHash(const EVP_MD* md);
  const EVP_MD* md() const { return md_; }
  Bytes Hash() const;
  // The hash as it would be with `message` added, the transcript unchanged.
  Bytes HashWith(ByteSpan message) const;
  // RFC 8446 4.4.1: replaces ClientHello1 by message_hash(ClientHello1).
  void ReplaceWithMessageHash();
  // The messages so far (TLS 1.2 needs them for extended master secret only
  // as a hash, so this is only used before SetHash).
  const Bytes& Buffered() const { return buffer_; }
  // From now on every message is also kept whole (a TLS 1.2 client
  // CertificateVerify signs them all); call before SetHash.
  void KeepMessages();
  const Bytes& Kept() const { return kept_; }

 private:
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const EVP_MD* md_ = nullptr;
  Bytes buffer_;
  bool keep_ = false;
  Bytes kept_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// The TLS 1.3 secrets of one connection.
class KeySchedule13 {
 public:
  explicit KeySchedule13(const EVP_MD* md);
  // Early secret without a PSK, then the handshake secret from the (EC)DHE secret.
  void SetSharedSecret(ByteSpan ecdhe);
  // Handshake traffic secrets from the transcript hash up to ServerHello.
  void DeriveHandshake(ByteSpan transcript_hash);
  // Master secret and application traffic secrets from the hash up to server Finished.
  void DeriveApplication(ByteSpan transcript_hash);

  const Bytes& client_handshake() const { return c_hs_; }
  const Bytes& server_handshake() const { return s_hs_; }
  const Bytes& client_application() const { return c_ap_; }
  const Bytes& server_application() const { return s_ap_; }
  const EVP_MD* md() const { return md_; }

  Bytes FinishedMac(ByteSpan base_secret, ByteSpan transcript_hash) const;

 private:
  const EVP_MD* md_;
  Bytes handshake_secret_, c_hs_, s_hs_, c_ap_, s_ap_;
};

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys DeriveTrafficKeys(const EVP_MD* md, ByteSpan secret, size_t key_size);
// RFC 8446 7.2: application_traffic_secret_N+1.
Bytes NextTrafficSecret(const EVP_MD* md, ByteSpan secret);

}  // namespace tivane::platform::tls
