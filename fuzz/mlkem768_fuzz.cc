// ML-KEM-768 on peer-supplied bytes. Encapsulation keys, decapsulation keys and
// ciphertexts of any length and content must give a clear status, never a
// crash, and any ciphertext other than the honest one must decapsulate to the
// rejection secret. Inputs mutate real values (resized by a signed delta, then
// xored with fuzzer bytes) so that most of them reach the arithmetic.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/crypto/mlkem768.h"

namespace {

namespace mlkem = tivane::platform::crypto::mlkem768;
using Bytes = std::span<const uint8_t>;
using Status = mlkem::Status;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  mlkem::KeyPair kp;
  mlkem::Encapsulation enc;
};

const Fixture& Fixed() {
  static const Fixture f = [] {
    uint8_t seed[mlkem::kSeedSize] = {};
    const uint8_t m[mlkem::kMessageSize] = {};
    auto kp = mlkem::KeyGenFromSeed(seed);
    Check(kp.ok());
    auto enc = mlkem::Encapsulate(kp.value().encapsulation_key, m);
    Check(enc.ok());
    return Fixture{kp.value(), enc.value()};
  }();
  return f;
}

// J(z || c), computed straight through OpenSSL.
mlkem::SharedSecret Rejection(Bytes dk, Bytes c) {
  mlkem::SharedSecret out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1);
  EVP_DigestUpdate(ctx, dk.data() + mlkem::kDecapsulationKeySize - 32, 32);
  EVP_DigestUpdate(ctx, c.data(), c.size());
  Check(EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> Mutate(Bytes real, int8_t delta, Bytes overlay) {
  std::vector<uint8_t> v(real.begin(), real.end());
  v.resize(v.size() + delta);
  for (size_t i = 0; i < overlay.size() && i < v.size(); ++i) v[i] ^= overlay[i];
  return v;
}

bool Same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A peer's encapsulation key: the status of Encapsulate is the key check's,
// and an untouched key round-trips.
void FuzzEncapsulationKey(int8_t delta, Bytes overlay) {
  const Fixture& f = Fixed();
  std::vector<uint8_t> ek = Mutate(f.kp.encapsulation_key, delta, overlay);
  const uint8_t m[mlkem::kMessageSize] = {7};
  Status check = mlkem::CheckEncapsulationKey(ek);
  auto enc = mlkem::Encapsulate(ek, m);
  Check(enc.err() == check);
  if (ek.size() != mlkem::kEncapsulationKeySize) Check(check == Status::kWrongSize);
  if (Same(ek, f.kp.encapsulation_key)) {
    auto k = mlkem::Decapsulate(f.kp.decapsulation_key, enc.value().ciphertext);
    Check(k.ok() && k.value() == enc.value().shared_secret);
  }
}

// A decapsulation key and a ciphertext, both mutated: sizes first, then the
// hash check, then the real or the rejection secret.
void FuzzDecapsulation(int8_t dk_delta, int8_t c_delta, Bytes dk_overlay, Bytes c_overlay) {
  const Fixture& f = Fixed();
  std::vector<uint8_t> dk = Mutate(f.kp.decapsulation_key, dk_delta, dk_overlay);
  std::vector<uint8_t> c = Mutate(f.enc.ciphertext, c_delta, c_overlay);
  Status dk_status = mlkem::CheckDecapsulationKey(dk);
  auto k = mlkem::Decapsulate(dk, c);
  if (dk.size() != mlkem::kDecapsulationKeySize) Check(dk_status == Status::kWrongSize);
  if (c.size() != mlkem::kCiphertextSize) {
    Check(k.err() == Status::kWrongSize);
    return;
  }
  Check(k.err() == dk_status);
  if (Same(dk, f.kp.decapsulation_key)) {
    Check(k.value() == (Same(c, f.enc.ciphertext) ? f.enc.shared_secret : Rejection(dk, c)));
  }
}

}  // namespace

// Layout: mode, two signed size deltas, the dk overlay length / 8, then bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Bytes rest(data + 4, size - 4);
  auto delta1 = static_cast<int8_t>(data[1]);
  auto delta2 = static_cast<int8_t>(data[2]);
  if (data[0] % 2 == 0) {
    FuzzEncapsulationKey(delta1, rest);
  } else {
    Bytes dk_overlay = rest.first(std::min<size_t>(rest.size(), size_t{data[3]} * 8));
    FuzzDecapsulation(delta1, delta2, dk_overlay, rest.subspan(dk_overlay.size()));
  }
  return 0;
}
