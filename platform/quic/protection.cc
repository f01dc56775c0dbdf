/*
 * Turns Initial or TLS secrets into ngtcp2 packet protection, with OpenSSL EVP contexts doing the
 * cipher work. A crypto context names the AEAD, hash and header cipher; DerivePacketKeys expands a
 * secret under it, and the Make functions load the keys into contexts that the install functions
 * hand to ngtcp2. ngtcp2 passes those contexts back to Encrypt, Decrypt and HeaderMask for each
 * packet. The AEAD key is loaded once and only the nonce is set per packet, so a context must not
 * be used by two threads at once.
 */
#include "platform/quic/protection.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/tls/key_schedule.h"

namespace tivane::platform::quic {
namespace {

constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

const EVP_MD* Md(const ngtcp2_crypto_ctx& ctx) { return static_cast<const EVP_MD*>(ctx.md.native_handle); }
const EVP_CIPHER* Cipher(const ngtcp2_crypto_aead& a) { return static_cast<const EVP_CIPHER*>(a.native_handle); }
// Header protection uses the bare stream cipher, which has a NID apart from the AEAD's; HeaderMask
// picks its branch by this test.
bool IsChaCha(const EVP_CIPHER* c) { return EVP_CIPHER_get_nid(c) == NID_chacha20_poly1305 || EVP_CIPHER_get_nid(c) == NID_chacha20; }

Bytes Label(const EVP_MD* md, std::span<const uint8_t> secret, const char* label, size_t n) {
  return tls::HkdfExpandLabel(md, secret, label, {}, n);
}

ngtcp2_crypto_ctx MakeContext(const EVP_CIPHER* aead, const EVP_MD* md, const EVP_CIPHER* hp, uint64_t max_enc,
                              uint64_t max_fail) {
  ngtcp2_crypto_ctx c{};
  c.aead.native_handle = const_cast<EVP_CIPHER*>(aead);
  // The length of the tag that Encrypt appends and Decrypt strips. It must not exceed the 16-byte
  // tag array in Decrypt.
  c.aead.max_overhead = 16;
  c.md.native_handle = const_cast<EVP_MD*>(md);
  c.hp.native_handle = const_cast<EVP_CIPHER*>(hp);
  c.max_encryption = max_enc;
  c.max_decryption_failure = max_fail;
  return c;
}

}  // namespace

// Each case pairs an AEAD with a header cipher of the same key length (16, 32 and 32 bytes),
// because DerivePacketKeys sizes the header key by the AEAD's.
ngtcp2_crypto_ctx CryptoContext(const tls::CipherSuite& suite) {
  // RFC 9001 6.6: confidentiality and integrity limits.
  switch (suite.aead) {
    case tls::AeadKind::kAes128Gcm:
      return MakeContext(EVP_aes_128_gcm(), suite.hash(), EVP_aes_128_ecb(), 1ULL << 23, 1ULL << 52);
    case tls::AeadKind::kAes256Gcm:
      return MakeContext(EVP_aes_256_gcm(), suite.hash(), EVP_aes_256_ecb(), 1ULL << 23, 1ULL << 52);
    case tls::AeadKind::kChaCha20Poly1305:
      // QUIC packet numbers end at 2^62 - 1, so UINT64_MAX sets no limit on encryption that a
      // connection could reach.
      return MakeContext(EVP_chacha20_poly1305(), suite.hash(), EVP_chacha20(), UINT64_MAX, 1ULL << 36);
  }
  return InitialCryptoContext();
}

ngtcp2_crypto_ctx InitialCryptoContext() {
  return MakeContext(EVP_aes_128_gcm(), EVP_sha256(), EVP_aes_128_ecb(), 1ULL << 23, 1ULL << 52);
}

PacketKeys DerivePacketKeys(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret) {
  const EVP_CIPHER* aead = Cipher(ctx.aead);
  size_t keylen = static_cast<size_t>(EVP_CIPHER_get_key_length(aead));
  PacketKeys k;
  k.key = Label(Md(ctx), secret, "quic key", keylen);
  k.iv = Label(Md(ctx), secret, "quic iv", 12);
  k.hp = Label(Md(ctx), secret, "quic hp", keylen);
  return k;
}

InitialSecrets DeriveInitialSecrets(const ngtcp2_cid& dcid) {
  // The connection ID is the input key and the salt a constant, so both sides reach the same
  // secrets before any handshake. SHA-256 applies whatever suite TLS picks later.
  Bytes initial = tls::HkdfExtract(EVP_sha256(), kInitialSaltV1, std::span<const uint8_t>(dcid.data, dcid.datalen));
  return {Label(EVP_sha256(), initial, "client in", 32), Label(EVP_sha256(), initial, "server in", 32)};
}

// The result is as long as the current secret, for example 48 bytes with SHA-384, which lets
// UpdateKey copy secretlen bytes of it.
Bytes NextSecret(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret) {
  return Label(Md(ctx), secret, "quic ku", secret.size());
}

bool MakeAeadContext(ngtcp2_crypto_aead_ctx& out, const ngtcp2_crypto_aead& aead, std::span<const uint8_t> key,
                     bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return false;
  // The order matters: the IV length can be set only once the cipher is known, and the key goes in
  // last. The -1 keeps the direction chosen by the first call. No IV is given because each packet
  // brings its own nonce. On failure out is left untouched.
  if (EVP_CipherInit_ex(c, Cipher(aead), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(c);
    return false;
  }
  out.native_handle = c;
  return true;
}

bool MakeHeaderContext(ngtcp2_crypto_cipher_ctx& out, const ngtcp2_crypto_cipher& hp, std::span<const uint8_t> key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return false;
  const EVP_CIPHER* cipher = static_cast<const EVP_CIPHER*>(hp.native_handle);
  // ChaCha20 takes its counter and nonce from the sample per packet.
  if (EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(c);
    return false;
  }
  if (!IsChaCha(cipher)) EVP_CIPHER_CTX_set_padding(c, 0);
  out.native_handle = c;
  return true;
}

void DeleteAeadContext(ngtcp2_crypto_aead_ctx& ctx) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx.native_handle));
  // With the handle cleared, a second delete does nothing, as EVP_CIPHER_CTX_free accepts null.
  ctx.native_handle = nullptr;
}
void DeleteHeaderContext(ngtcp2_crypto_cipher_ctx& ctx) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx.native_handle));
  ctx.native_handle = nullptr;
}

int Encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
            const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t, const uint8_t* aad,
            size_t aadlen) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx->native_handle);
  int len = 0;
  // Null cipher and key keep the loaded ones and set only the nonce. The additional data goes
  // first, with a null output, so it is authenticated but not written. The tag exists only after
  // Final and lands behind the ciphertext: 100 bytes of plaintext fill 116 bytes of dest.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, aad, static_cast<int>(aadlen)) != 1 ||
      EVP_EncryptUpdate(c, dest, &len, plaintext, static_cast<int>(plaintextlen)) != 1 ||
      EVP_EncryptFinal_ex(c, dest + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aead->max_overhead), dest + plaintextlen) != 1) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
            const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t, const uint8_t* aad,
            size_t aadlen) {
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes pass and give an empty
  // plaintext.
  if (ciphertextlen < aead->max_overhead) return NGTCP2_ERR_DECRYPT;
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx->native_handle);
  size_t n = ciphertextlen - aead->max_overhead;
  int len = 0;
  uint8_t tag[16];
  std::memcpy(tag, ciphertext + n, aead->max_overhead);
  // The expected tag must be set before Final, which compares it. Plaintext reaches dest before
  // that check, so its contents count only when 0 is returned.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, aad, static_cast<int>(aadlen)) != 1 ||
      EVP_DecryptUpdate(c, dest, &len, ciphertext, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aead->max_overhead), tag) != 1 ||
      EVP_DecryptFinal_ex(c, dest + len, &len) != 1) {
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int HeaderMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
               const uint8_t* sample) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx->native_handle);
  static const uint8_t kZero[5] = {};
  int len = 0;
  // Encrypting zero bytes yields the bare keystream, which is the mask. Setting the sample as IV
  // restarts the stream for each packet.
  if (IsChaCha(static_cast<const EVP_CIPHER*>(hp->native_handle))) {
    // The sample is the 4-byte counter and 12-byte nonce (RFC 9001 5.4.4).
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample) != 1 ||
        EVP_EncryptUpdate(c, dest, &len, kZero, 5) != 1) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  // The context is not reset between packets: ECB has no chaining, and a whole 16-byte block
  // leaves nothing buffered. Of the result, 5 bytes are used, one for the first header byte and up
  // to four for the packet number.
  uint8_t block[32];
  if (EVP_EncryptUpdate(c, block, &len, sample, 16) != 1 || len < 5) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::memcpy(dest, block, 5);
  return 0;
}

namespace {

// The contexts and keys of one direction. There is no destructor: after a successful install
// ngtcp2 holds the contexts, and on other paths Drop must free them. A failed Make leaves nothing
// to free.
struct Installed {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  PacketKeys keys;
  bool Make(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret, bool encrypt) {
    keys = DerivePacketKeys(ctx, secret);
    if (!MakeAeadContext(aead, ctx.aead, keys.key, encrypt)) return false;
    if (!MakeHeaderContext(hp, ctx.hp, keys.hp)) {
      DeleteAeadContext(aead);
      return false;
    }
    return true;
  }
  void Drop() {
    if (aead.native_handle != nullptr) DeleteAeadContext(aead);
    if (hp.native_handle != nullptr) DeleteHeaderContext(hp);
  }
};

}  // namespace

int InstallInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server) {
  ngtcp2_crypto_ctx ctx = InitialCryptoContext();
  ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
  InitialSecrets s = DeriveInitialSecrets(dcid);
  Installed rx, tx;
  // Each side reads with the peer's secret and writes with its own, so a server's rx takes the
  // client secret.
  if (!rx.Make(ctx, server ? s.client : s.server, false)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!tx.Make(ctx, server ? s.server : s.client, true)) {
    rx.Drop();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int rv = ngtcp2_conn_install_initial_key(conn, &rx.aead, rx.keys.iv.data(), &rx.hp, &tx.aead, tx.keys.iv.data(),
                                           &tx.hp, rx.keys.iv.size());
  if (rv != 0) {
    rx.Drop();
    tx.Drop();
  }
  return rv;
}

int InstallSecret(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool rx, const tls::CipherSuite& suite,
                  std::span<const uint8_t> secret) {
  ngtcp2_crypto_ctx ctx = CryptoContext(suite);
  ngtcp2_conn_set_crypto_ctx(conn, &ctx);
  Installed k;
  if (!k.Make(ctx, secret, !rx)) return NGTCP2_ERR_CALLBACK_FAILURE;
  int rv;
  // The 1-RTT calls also pass the secret, which ngtcp2 later gives to UpdateKey as the current
  // one. Every level other than Handshake takes the second branch.
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) {
    rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &k.aead, k.keys.iv.data(), k.keys.iv.size(), &k.hp)
            : ngtcp2_conn_install_tx_handshake_key(conn, &k.aead, k.keys.iv.data(), k.keys.iv.size(), &k.hp);
  } else {
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &k.aead, k.keys.iv.data(),
                                         k.keys.iv.size(), &k.hp)
            : ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &k.aead, k.keys.iv.data(),
                                         k.keys.iv.size(), &k.hp);
  }
  if (rv != 0) k.Drop();
  return rv;
}

int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
              uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
              const uint8_t* current_tx_secret, size_t secretlen, void*) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  Bytes rx = NextSecret(*ctx, {current_rx_secret, secretlen});
  Bytes tx = NextSecret(*ctx, {current_tx_secret, secretlen});
  // The hp parts go unused here, since QUIC keeps its header-protection keys across key updates.
  PacketKeys rk = DerivePacketKeys(*ctx, rx), tk = DerivePacketKeys(*ctx, tx);
  if (!MakeAeadContext(*rx_aead_ctx, ctx->aead, rk.key, false)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!MakeAeadContext(*tx_aead_ctx, ctx->aead, tk.key, true)) {
    DeleteAeadContext(*rx_aead_ctx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Written only once both contexts exist, so a failure leaves the caller's secret and IV buffers
  // as they were.
  std::memcpy(rx_secret, rx.data(), secretlen);
  std::memcpy(tx_secret, tx.data(), secretlen);
  std::memcpy(rx_iv, rk.iv.data(), rk.iv.size());
  std::memcpy(tx_iv, tk.iv.data(), tk.iv.size());
  return 0;
}

}  // namespace tivane::platform::quic
