/*
 * Answers a client's key share in one pass: it makes a fresh key pair, agrees on a secret with the
 * client's value, and returns our public bytes together with that secret. The hybrid group runs
 * ML-KEM encapsulation first, then joins the path of the plain groups with the remaining bytes as
 * an X25519 share. The two X25519Agree overloads serve callers that hold a raw private key, and
 * both end in NonZeroSecret, which rejects an all-zero result.
 */
#include "platform/tls/server_key_exchange.h"

#include <openssl/crypto.h>

#include "platform/crypto/mlkem768.h"
#include "platform/crypto/x25519.h"
#include "platform/tls/constants.h"
#include "platform/tls/key_share.h"

namespace tivane::platform::tls {
namespace mlkem = crypto::mlkem768;

bool CanAnswerShare(uint16_t group) {
  return group == group::kX25519 || group == group::kX25519MlKem768 || group == group::kSecp256r1;
}

Result<ServerShare> AnswerShare(uint16_t group, ByteSpan client_share) {
  if (!CanAnswerShare(group)) return Error(Code::kHandshakeFailure, "no support for group " + std::to_string(group));
  ByteSpan classic = client_share;
  uint16_t classic_group = group;
  Bytes kem_secret, kem_ciphertext;
  if (group == group::kX25519MlKem768) {
    // The exact size is checked first because the two splits below rely on it: 1184 bytes of
    // ML-KEM-768 key plus 32 of X25519 make 1216.
    if (client_share.size() != mlkem::kEncapsulationKeySize + 32) {
      return Error(Code::kIllegalParameter, "X25519MLKEM768 share of wrong size");
    }
    auto enc = mlkem::Encapsulate(client_share.first(mlkem::kEncapsulationKeySize));
    if (!enc.ok()) return Error(Code::kIllegalParameter, "ML-KEM encapsulation key refused");
    kem_secret.assign(enc.value().shared_secret.begin(), enc.value().shared_secret.end());
    kem_ciphertext.assign(enc.value().ciphertext.begin(), enc.value().ciphertext.end());
    // kem_secret holds its own copy by now, so the one left in the result is wiped.
    OPENSSL_cleanse(enc.value().shared_secret.data(), enc.value().shared_secret.size());
    classic = client_share.subspan(mlkem::kEncapsulationKeySize);
    classic_group = group::kX25519;
  }
  auto own = KeyShare::Generate(classic_group);
  if (!own.ok()) return own.err();
  auto ecdhe = own->Agree(classic);
  if (!ecdhe.ok()) return ecdhe.err();
  ServerShare out;
  // The hybrid puts ML-KEM first in both the share and the secret.
  out.public_key = std::move(kem_ciphertext);
  out.public_key.insert(out.public_key.end(), own->public_key().begin(), own->public_key().end());
  out.secret = std::move(kem_secret);
  out.secret.insert(out.secret.end(), ecdhe->begin(), ecdhe->end());
  OPENSSL_cleanse(ecdhe->data(), ecdhe->size());
  return out;
}

namespace {

// Takes the key by mutable reference because it wipes the caller's array after copying. ORing the
// bytes together without an early exit keeps the time independent of where a non-zero byte sits.
Result<Bytes> NonZeroSecret(crypto::x25519::Key& shared) {
  uint8_t acc = 0;
  for (uint8_t b : shared) acc |= b;
  if (acc == 0) return Error(Code::kIllegalParameter, "all-zero shared secret");
  Bytes out(shared.begin(), shared.end());
  OPENSSL_cleanse(shared.data(), shared.size());
  return out;
}

}  // namespace

Result<Bytes> X25519Agree(ByteSpan private_key, ByteSpan peer_public) {
  if (private_key.size() != crypto::x25519::kKeySize)
    return Error(Code::kConfig, "X25519 private key of wrong size");
  // A wrong size here is the peer's error, hence kIllegalParameter; a wrong private key above is
  // our own, hence kConfig.
  if (peer_public.size() != crypto::x25519::kKeySize)
    return Error(Code::kIllegalParameter, "x25519 share of wrong size");
  crypto::x25519::Key shared = crypto::x25519::ScalarMult(
      private_key.first<crypto::x25519::kKeySize>(), peer_public.first<crypto::x25519::kKeySize>());
  return NonZeroSecret(shared);
}

Result<Bytes> X25519Agree(ByteSpan private_key, const crypto::x25519::FixedPoint& peer) {
  if (private_key.size() != crypto::x25519::kKeySize)
    return Error(Code::kConfig, "X25519 private key of wrong size");
  crypto::x25519::Key shared = peer.Mul(private_key.first<crypto::x25519::kKeySize>());
  return NonZeroSecret(shared);
}

}  // namespace tivane::platform::tls
