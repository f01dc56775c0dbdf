// Ours against OpenSSL on fuzzer-chosen scalars and points, on each field
// code the CPU has: the agreement (all zero where OpenSSL refuses a
// low-order point), a fixed point's table and the public key of the scalar.
//   byte 0 bit 0: the field code tried first (0 portable, 1 the 64-bit one)
//   bytes 1-32: the scalar; bytes 33-64: the point's u (top bit and values
//   at or above p as the fuzzer gives them)
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto/curve25519_field.h"
#include "platform/crypto/x25519.h"

namespace crypto = tivane::platform::crypto;
namespace x25519 = crypto::x25519;
using crypto::curve25519::FieldCode;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL's shared secret, or all zero where it refuses (a low-order point);
// and its public key of the scalar.
void OpenSsl(const uint8_t* scalar, const uint8_t* point, x25519::Key* shared, x25519::Key* pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32));
  if (!own || !peer) std::abort();
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(own.get(), pub->data(), &len) != 1) std::abort();
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  shared->fill(0);
  len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared->data(), &len) != 1) {
    shared->fill(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 65) return 0;
  const std::span<const uint8_t, 32> scalar(data + 1, 32), point(data + 33, 32);
  x25519::Key shared, pub;
  OpenSsl(scalar.data(), point.data(), &shared, &pub);
  const FieldCode before = crypto::curve25519::ActiveFieldCode();
  const FieldCode codes[2] = {(data[0] & 1) != 0 ? FieldCode::kAdx : FieldCode::kPortable,
                              (data[0] & 1) != 0 ? FieldCode::kPortable : FieldCode::kAdx};
  for (FieldCode code : codes) {
    if (!crypto::curve25519::FieldCodeSupported(code)) continue;
    crypto::curve25519::SetFieldCode(code);
    if (x25519::ScalarMult(scalar, point) != shared) std::abort();
    if (x25519::FixedPoint(point).Mul(scalar) != shared) std::abort();
    if (x25519::PublicKey(scalar) != pub) std::abort();
  }
  crypto::curve25519::SetFieldCode(before);
  return 0;
}
