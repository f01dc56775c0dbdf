/*
 * Plays the client in a handshake where the session id carries sealed fields and the server proves
 * itself through the signature bytes of its leaf. SealSessionId derives an auth key from the
 * hello's X25519 share and the server's public key, and writes the sealed id into the hello, so it
 * must run before the hello is sent. The key it returns goes to HmacLeafConfig, whose callback
 * recomputes the HMAC when the certificate arrives.
 */
#include "reality_hello.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/tls/aead.h"
#include "platform/tls/constants.h"
#include "platform/tls/server_key_exchange.h"

namespace tivane::platform::tls::testing {

std::array<uint8_t, 32> SealSessionId(ClientHello& hello, std::span<const uint8_t, 32> server_public,
                                      const SealFields& fields) {
  // The hello itself is the additional data of the seal below, with zeros standing where the id
  // goes. A receiver can rebuild those bytes by zeroing the id it got.
  Bytes zero(32, 0);
  if (!hello.SetSessionId(zero).ok()) throw std::runtime_error("hello without a 32-byte session id");
  auto priv = hello.X25519PrivateKey();
  if (!priv) priv = hello.HybridX25519PrivateKey();
  if (!priv) throw std::runtime_error("hello without an X25519 share");
  auto shared = X25519Agree(*priv, server_public);
  if (!shared.ok()) throw std::runtime_error(shared.err().ToString());
  ByteSpan random = hello.random();
  // The hello's random is split in two: the first 20 bytes go into this key, the last 12 are the
  // nonce of the seal.
  Bytes key = HkdfExpand(EVP_sha256(), HkdfExtract(EVP_sha256(), random.first(20), *shared),
                         ByteSpan(reinterpret_cast<const uint8_t*>("REALITY"), 7), 32);
  uint32_t t = fields.unix_time;
  if (t == 0) {
    t = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // Three version bytes, a zero, the time in big-endian order, then the 8-byte short id. A time of
  // 0x01020304 puts 01 02 03 04 at offsets 4 to 7.
  uint8_t plain[16] = {fields.version[0], fields.version[1], fields.version[2], 0,
                       static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                       static_cast<uint8_t>(t)};
  std::memcpy(plain + 8, fields.short_id.data(), 8);
  auto aead = Aead::Create(AeadKind::kAes256Gcm, key, Aead::Direction::kSeal);
  if (!aead.ok()) throw std::runtime_error("aead");
  // The 16 bytes of plaintext and the 16-byte GCM tag fill the 32-byte session id exactly.
  Bytes sealed(32);
  if (!aead->Seal(random.subspan(20, 12), hello.raw(), plain, sealed.data()).ok()) throw std::runtime_error("seal");
  if (!hello.SetSessionId(sealed).ok()) throw std::runtime_error("set session id");
  std::array<uint8_t, 32> out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

ClientConfig HmacLeafConfig(std::array<uint8_t, 32> auth_key, std::shared_ptr<bool> verified) {
  ClientConfig c;
  c.min_version = kTls13;
  c.extra_signature_schemes = {sig::kEd25519};
  c.verify.skip_chain_check = true;
  // The key is captured by value, so the callback does not depend on the caller's array; the
  // shared flag lets the test see the outcome from outside the configuration.
  c.verify.callback = [auth_key, verified](const PeerCertificates& chain) -> Status {
    X509* leaf = chain.parsed()[0].get();
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
      return Error(Code::kBadCertificate, "not an Ed25519 leaf");
    }
    uint8_t pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, so it fits the leaf's
    // signature field. It covers only the raw public key, not the rest of the certificate.
    Bytes mac = Hmac(EVP_sha512(), auth_key, ByteSpan(pub, len));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    if (sig == nullptr || static_cast<size_t>(ASN1_STRING_length(sig)) != mac.size() ||
        std::memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) != 0) {
      return Error(Code::kBadCertificate, "the leaf's signature is not our HMAC");
    }
    *verified = true;
    return Ok();
  };
  return c;
}

std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> X25519KeyPair() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> out;
  // The lengths go in as buffer sizes; a raw X25519 key is 32 bytes in both halves.
  size_t a = 32, b = 32;
  EVP_PKEY_get_raw_private_key(k.get(), out.first.data(), &a);
  EVP_PKEY_get_raw_public_key(k.get(), out.second.data(), &b);
  return out;
}

}  // namespace tivane::platform::tls::testing
