// Ours against OpenSSL on fuzzer-chosen keys, signatures and messages: the
// same verdict on every input, and the same signature for every seed.
//   byte 0 bit 0 clear: public key (32), signature (64), message (the rest)
//   byte 0 bit 0 set:   seed (32), then the message; OpenSSL signs it and
//                       byte 1 picks a byte of key || signature that byte 2
//                       is XORed into, so that the accepting path is reached
//   byte 0 bit 1:       ours on the 64-bit field code where the CPU has it,
//                       else on the portable one
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto/curve25519_field.h"
#include "platform/crypto/ed25519.h"

namespace ed25519 = tivane::platform::crypto::ed25519;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool OpenSslVerify(const uint8_t* pub, const uint8_t* sig, const uint8_t* msg, size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// OpenSSL's public key and signature of a seed; false if it cannot.
bool OpenSslSign(const uint8_t* seed, const uint8_t* msg, size_t len, uint8_t pub[32],
                 uint8_t sig[64]) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t pub_len = 32, sig_len = 64;
  return key && ctx && EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) == 1 &&
         EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestSign(ctx.get(), sig, &sig_len, msg, len) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  namespace curve25519 = tivane::platform::crypto::curve25519;
  const curve25519::FieldCode before = curve25519::ActiveFieldCode();
  curve25519::SetFieldCode((data[0] & 2) != 0 ? curve25519::FieldCode::kAdx
                                              : curve25519::FieldCode::kPortable);
  struct Restore {
    curve25519::FieldCode code;
    ~Restore() { curve25519::SetFieldCode(code); }
  } restore{before};
  uint8_t key_sig[96];  // public key, then signature
  const uint8_t* msg;
  size_t len;
  if (data[0] & 1) {
    if (size < 35) return 0;
    const uint8_t* seed = data + 3;
    msg = data + 35;
    len = size - 35;
    if (!OpenSslSign(seed, msg, len, key_sig, key_sig + 32)) return 0;
    auto ours = ed25519::Sign(std::span<const uint8_t, 32>(seed, 32), {msg, len});
    if (!ours || std::memcmp(ours->data(), key_sig + 32, 64) != 0) std::abort();
    key_sig[data[1] % 96] ^= data[2];
  } else {
    if (size < 97) return 0;
    std::memcpy(key_sig, data + 1, 96);
    msg = data + 97;
    len = size - 97;
  }
  const bool ours = ed25519::Verify(std::span<const uint8_t, 32>(key_sig, 32), {msg, len},
                                    std::span<const uint8_t, 64>(key_sig + 32, 64));
  if (ours != OpenSslVerify(key_sig, key_sig + 32, msg, len)) std::abort();
  return 0;
}
