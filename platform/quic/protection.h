#pragma once

// QUIC packet protection (RFC 9001 section 5) for ngtcp2's crypto hooks:
// Initial secrets from the client's first destination connection ID, packet
// keys, IVs and header-protection keys from a TLS traffic secret, the AEAD
// and header-protection operations, and key updates. OpenSSL underneath.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/tls/cipher_suite.h"

namespace tivane::platform::quic {

using Bytes = std::vector<uint8_t>;

// The crypto context of a suite (AEAD, hash and header-protection cipher).
ngtcp2_crypto_ctx CryptoContext(const tls::CipherSuite& suite);
// The Initial context: AES-128-GCM with SHA-256.
ngtcp2_crypto_ctx InitialCryptoContext();

struct PacketKeys {
  Bytes key, iv, hp;
};
PacketKeys DerivePacketKeys(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret);
// The client's and the server's Initial secrets (QUIC version 1).
struct InitialSecrets {
  Bytes client, server;
};
InitialSecrets DeriveInitialSecrets(const ngtcp2_cid& client_dcid);
// The next secret of a key update ("quic ku").
Bytes NextSecret(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret);

// Contexts that ngtcp2 holds and hands back to the hooks below; each owns
// an OpenSSL cipher context and is freed by the matching Delete.
bool MakeAeadContext(ngtcp2_crypto_aead_ctx& out, const ngtcp2_crypto_aead& aead, std::span<const uint8_t> key,
                     bool encrypt);
bool MakeHeaderContext(ngtcp2_crypto_cipher_ctx& out, const ngtcp2_crypto_cipher& hp, std::span<const uint8_t> key);
void DeleteAeadContext(ngtcp2_crypto_aead_ctx& ctx);
void DeleteHeaderContext(ngtcp2_crypto_cipher_ctx& ctx);

// ngtcp2's hooks.
int Encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
            const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
            size_t aadlen);
int Decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
            const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen);
int HeaderMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
               const uint8_t* sample);

// Installs the Initial keys for `client_dcid` on `conn` (either side).
int InstallInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& client_dcid, bool server);
// Installs the keys of a TLS secret at a level (Handshake or 1-RTT).
int InstallSecret(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool rx, const tls::CipherSuite& suite,
                  std::span<const uint8_t> secret);
// ngtcp2's update_key hook.
int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
              uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
              const uint8_t* current_tx_secret, size_t secretlen, void* user_data);

}  // namespace tivane::platform::quic
