// ML-KEM-768, X25519 and Ed25519 operations per second, AES-GCM over a
// record (ours beside OpenSSL's in the same run), and BLAKE3 throughput.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/blake3_impl.h"
#include "platform/crypto/curve25519_field.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/mlkem768.h"
#include "platform/crypto/x25519.h"

namespace {

namespace mlkem = tivane::platform::crypto::mlkem768;
namespace crypto = tivane::platform::crypto;

// Unwraps a result or ends the run, so a failed operation can't be counted as a fast one. The
// reference is good only while r lives: a temporary lasts to the end of the calling expression,
// and callers that keep the value copy it into a variable.
template <typename T>
const T& Must(const mlkem::Result<T>& r) {
  if (!r.ok()) std::abort();
  return r.value();
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Must(mlkem::GenerateKey()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  // Made once outside the loop, so that the figure holds encapsulation without key generation.
  mlkem::KeyPair kp = Must(mlkem::GenerateKey());
  for (auto _ : state) benchmark::DoNotOptimize(Must(mlkem::Encapsulate(kp.encapsulation_key)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Encapsulate);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  mlkem::KeyPair kp = Must(mlkem::GenerateKey());
  // One ciphertext serves all iterations; neither its making nor the key pair's is timed.
  mlkem::Encapsulation enc = Must(mlkem::Encapsulate(kp.encapsulation_key));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(mlkem::Decapsulate(kp.decapsulation_key, enc.ciphertext)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Decapsulate);

// The curve benchmarks' last argument: 0 the 51-bit field code, 1 the
// 64-bit one (BMI2 and ADX), so that both are measured in the same run.
class FieldCodeArg {
 public:
  // Remembers the active field code and switches to the one asked for until the object goes out of
  // scope. The setting is shared by the curve code, so the object has to be made before any curve
  // work of the benchmark.
  FieldCodeArg(benchmark::State& state, int64_t arg)
      : before_(crypto::curve25519::ActiveFieldCode()) {
    const auto code =
        arg != 0 ? crypto::curve25519::FieldCode::kAdx : crypto::curve25519::FieldCode::kPortable;
    ok_ = crypto::curve25519::FieldCodeSupported(code);
    // SkipWithError marks the run but does not leave the function, so each caller tests ok() and
    // returns.
    if (!ok_) state.SkipWithError("no BMI2 and ADX on this CPU");
    crypto::curve25519::SetFieldCode(code);
  }
  // Puts the earlier choice back on every way out, early returns included, so that one run's
  // setting does not leak into the next benchmark.
  ~FieldCodeArg() { crypto::curve25519::SetFieldCode(before_); }
  bool ok() const { return ok_; }

 private:
  crypto::curve25519::FieldCode before_;
  bool ok_;
};

// The caller owns the key returned and frees it with EVP_PKEY_free.
EVP_PKEY* X25519Key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  // Has to start as null: EVP_PKEY_keygen then allocates the key, where otherwise it would fill
  // the one pointed to.
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Makes a new context for each agreement, so the context's cost is part of the figure. OpenSSL
// needs this order: init, then the peer, then derive.
void X25519Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  uint8_t secret[32];
  // Goes in as the room in the buffer and comes back as the length written.
  size_t len = sizeof secret;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
      EVP_PKEY_derive(ctx, secret, &len) != 1) {
    std::abort();
  }
  benchmark::DoNotOptimize(secret);
  EVP_PKEY_CTX_free(ctx);
}

// One side of an ephemeral exchange: a fresh key, then the shared secret.
void BM_X25519KeyGenAndDerive(benchmark::State& state) {
  // The peer's key is made once, so an iteration holds one key generation and one derivation.
  EVP_PKEY* peer = X25519Key();
  for (auto _ : state) {
    EVP_PKEY* own = X25519Key();
    X25519Derive(own, peer);
    EVP_PKEY_free(own);
  }
  EVP_PKEY_free(peer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519KeyGenAndDerive);

// The same from raw bytes, as a TLS handshake has them: the private key
// drawn, the peer's share received.
void BM_X25519RawKeysThroughEvp(benchmark::State& state) {
  uint8_t peer_pub[32];
  size_t len = sizeof peer_pub;
  EVP_PKEY* peer = X25519Key();
  // Only the raw 32 bytes are kept, so that each iteration has to turn them into a key object
  // again.
  if (EVP_PKEY_get_raw_public_key(peer, peer_pub, &len) != 1) std::abort();
  EVP_PKEY_free(peer);
  for (auto _ : state) {
    uint8_t priv[32], pub[32];
    // Any 32 bytes will do as a private key, because X25519 clamps the scalar itself.
    if (RAND_bytes(priv, sizeof priv) != 1) std::abort();
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    // Set again in each iteration, since OpenSSL reads it as the buffer's size and overwrites it
    // with the length.
    len = sizeof pub;
    if (own == nullptr || EVP_PKEY_get_raw_public_key(own, pub, &len) != 1) std::abort();
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub, sizeof peer_pub);
    if (p == nullptr) std::abort();
    X25519Derive(own, p);
    benchmark::DoNotOptimize(pub);
    EVP_PKEY_free(p);
    EVP_PKEY_free(own);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519RawKeysThroughEvp);

// Ours on the same raw bytes.
void BM_X25519RawKeysOwn(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  crypto::x25519::Key peer{}, priv{};
  if (RAND_bytes(peer.data(), peer.size()) != 1) std::abort();
  // The random bytes serve as the peer's private key and are then replaced by the matching public
  // key, so the loop works with a proper point.
  peer = crypto::x25519::PublicKey(peer);
  for (auto _ : state) {
    if (RAND_bytes(priv.data(), priv.size()) != 1) std::abort();
    // Two multiplications make one item, the public key and the shared secret, matching the work
    // of the EVP benchmark above. The random draw is timed in both.
    benchmark::DoNotOptimize(crypto::x25519::PublicKey(priv));
    benchmark::DoNotOptimize(crypto::x25519::ScalarMult(priv, peer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519RawKeysOwn)->ArgName("field")->Arg(0)->Arg(1);

// A public key by the fixed-base table against the ladder on u = 9.
void BM_X25519PublicKeyFixedBase(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  crypto::x25519::Key priv{};
  if (RAND_bytes(priv.data(), priv.size()) != 1) std::abort();
  for (auto _ : state) {
    // Each result is the next private key. The iterations thus depend on one another, and none can
    // be moved out of the loop or overlapped with the next.
    priv = crypto::x25519::PublicKey(priv);
    benchmark::DoNotOptimize(priv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519PublicKeyFixedBase)->ArgName("field")->Arg(0)->Arg(1);

void BM_X25519PublicKeyLadder(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  // The base point's u coordinate in little-endian order: the first byte is 9 and the other 31 are
  // zero.
  static constexpr crypto::x25519::Key kNine{9};
  crypto::x25519::Key priv{};
  if (RAND_bytes(priv.data(), priv.size()) != 1) std::abort();
  for (auto _ : state) {
    // Chained as in the fixed-base benchmark, so the two differ only in the way the multiplication
    // is done.
    priv = crypto::x25519::ScalarMult(priv, kNine);
    benchmark::DoNotOptimize(priv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519PublicKeyLadder)->ArgName("field")->Arg(0)->Arg(1);

// One agreement with a point whose table is made once (a REALITY client's
// with its server's key), beside the ladder on the same point.
void BM_X25519FixedPointAgree(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(1));
  if (!field.ok()) return;
  crypto::x25519::Key peer{}, priv{};
  if (RAND_bytes(peer.data(), peer.size()) != 1 || RAND_bytes(priv.data(), priv.size()) != 1) std::abort();
  // The table is built here, before timing starts, so its cost is not in the figure.
  const crypto::x25519::FixedPoint fixed(crypto::x25519::PublicKey(peer));
  for (auto _ : state) {
    // The first argument selects the table (1) or the ladder (0). The test sits inside the loop
    // for both, so neither side gains from it.
    priv = state.range(0) != 0 ? fixed.Mul(priv) : crypto::x25519::ScalarMult(priv, fixed.point());
    benchmark::DoNotOptimize(priv);
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs all four pairs, from {0, 0}, the ladder on portable field code, to {1, 1}, the table on the
// ADX code.
BENCHMARK(BM_X25519FixedPointAgree)->ArgNames({"table", "field"})->ArgsProduct({{0, 1}, {0, 1}});

// Ed25519 over a TLS 1.3 CertificateVerify's signed content (130 bytes), with
// OpenSSL driven as the handshake drove it: a key already parsed, a fresh
// digest context per signature.
struct Ed25519Fixture {
  uint8_t seed[32];
  uint8_t pub[32];
  uint8_t message[130];
  uint8_t sig[64];
  EVP_PKEY* key = nullptr;

  // Draws a random seed and message, then signs once with OpenSSL, so sig is valid before a verify
  // benchmark reads it. Both verifiers work on a signature from the same source. The key has to be
  // loaded before the signing call.
  Ed25519Fixture() {
    if (RAND_bytes(seed, sizeof seed) != 1 || RAND_bytes(message, sizeof message) != 1)
      std::abort();
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    size_t len = sizeof pub;
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub, &len) != 1) std::abort();
    SignWithOpenSsl();
  }
  ~Ed25519Fixture() { EVP_PKEY_free(key); }

  void SignWithOpenSsl() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    // The digest argument is null because Ed25519 does its own hashing, and the message goes in
    // whole, in one call.
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, message, sizeof message) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
  }

  bool VerifyWithOpenSsl() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A null context stops the chain before it is used, and freeing null below does nothing.
    const bool ok = ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig, sizeof sig, message, sizeof message) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

void BM_Ed25519SignOwn(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  Ed25519Fixture f;
  // An Ed25519 signature hashes the public key as well, so this form, given only the seed, has to
  // derive it in each call.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519::Sign(f.seed, f.message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignOwn)->ArgName("field")->Arg(0)->Arg(1);

// With the public key given, as a key pair holds it (the TLS server's case).
void BM_Ed25519SignOwnKeyed(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  Ed25519Fixture f;
  // Derived once before the loop, which leaves the signature alone in the figure.
  const crypto::ed25519::PublicKey pub = crypto::ed25519::PublicKeyOf(f.seed);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519::Sign(f.seed, pub, f.message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignOwnKeyed)->ArgName("field")->Arg(0)->Arg(1);

void BM_Ed25519SignOpenSsl(benchmark::State& state) {
  Ed25519Fixture f;
  for (auto _ : state) {
    // Overwrites f.sig each time, with the same bytes, since Ed25519 signatures are deterministic.
    f.SignWithOpenSsl();
    benchmark::DoNotOptimize(f.sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignOpenSsl);

void BM_Ed25519VerifyOwn(benchmark::State& state) {
  const FieldCodeArg field(state, state.range(0));
  if (!field.ok()) return;
  Ed25519Fixture f;
  for (auto _ : state) {
    // Checking the result keeps the call from being optimised away, and also tests our verifier
    // against OpenSSL's signature.
    if (!crypto::ed25519::Verify(f.pub, f.message, f.sig)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOwn)->ArgName("field")->Arg(0)->Arg(1);

void BM_Ed25519VerifyOpenSsl(benchmark::State& state) {
  Ed25519Fixture f;
  for (auto _ : state) {
    if (!f.VerifyWithOpenSsl()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOpenSsl);

// A TLS 1.3 record of 16 KiB and its type byte, with its 5-byte header as
// the additional data, sealed by OpenSSL. The Own benchmarks take the key
// size (16 or 32) and the register width (0 ymm, 1 zmm), the OpenSSL ones the
// key size.
struct AesGcmRecord {
  // Seals the text once, leaving ciphertext and tag for the open benchmarks. The text is 16384 + 1
  // = 16385 bytes; with the 16-byte tag that makes 16401, or 0x4011, the length in the last two
  // bytes of aad.
  explicit AesGcmRecord(size_t key_size) : key(key_size, 7), text(16 * 1024 + 1, 1) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    const int n = static_cast<int>(text.size());
    // GCM ciphertext is as long as its plaintext; the tag is kept apart.
    sealed.resize(text.size());
    if (EVP_EncryptInit_ex(c, Cipher(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &len, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(c, sealed.data(), &len, text.data(), n) != 1 ||
        EVP_EncryptFinal_ex(c, sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
      std::abort();
    }
    EVP_CIPHER_CTX_free(c);
  }
  const EVP_CIPHER* Cipher() const {
    return key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  }

  std::vector<uint8_t> key, text, sealed;
  uint8_t nonce[12] = {}, aad[5] = {0x17, 3, 3, 0x40, 0x11}, tag[16] = {};
};

// Keyed on the width asked for; false where this CPU lacks it.
bool KeyOwn(benchmark::State& state, crypto::AesGcm& gcm, const AesGcmRecord& r) {
  const auto width = static_cast<crypto::internal::Width>(state.range(1));
  // The comparison relies on the width values rising with the register size.
  if (width > crypto::internal::WidestWidth() || !crypto::AesGcm::Supported()) {
    state.SkipWithError("this CPU lacks the width");
    return false;
  }
  // The width is in force only around SetKey and is back at kZmm before the timed loop, so the
  // benchmarks count on the keyed object holding to the width it was keyed with.
  crypto::internal::SetWidth(width);
  const bool keyed = gcm.SetKey(r.key);
  crypto::internal::SetWidth(crypto::internal::Width::kZmm);
  return keyed;
}

void AesGcmArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"key", "zmm"});
  for (int key : {16, 32}) {
    for (int zmm : {0, 1}) b->Args({key, zmm});
  }
}

// One record's seal, in place.
void BM_AesGcmSealOwn(benchmark::State& state) {
  AesGcmRecord r(static_cast<size_t>(state.range(0)));
  crypto::AesGcm gcm;
  if (!KeyOwn(state, gcm, r)) return;
  uint8_t tag[16];
  for (auto _ : state) {
    gcm.Start(r.nonce, r.aad);
    // Encrypts in place, so each iteration takes the previous one's output as its text. The length
    // stays the same, and with it the work.
    gcm.Encrypt(r.text.data(), r.text.data(), r.text.size());
    gcm.Finish(tag);
    benchmark::DoNotOptimize(tag);
  }
  // Counts the 16385 bytes of text, without header and tag.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.text.size()));
}
BENCHMARK(BM_AesGcmSealOwn)->Apply(AesGcmArgs);

void BM_AesGcmSealOpenSsl(benchmark::State& state) {
  AesGcmRecord r(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, r.Cipher(), nullptr, r.key.data(), nullptr);
  uint8_t tag[16];
  int len = 0;
  for (auto _ : state) {
    // With cipher and key null only the nonce is set, so the key schedule from the call above is
    // reused, as ours is after KeyOwn.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, r.nonce);
    EVP_EncryptUpdate(c, nullptr, &len, r.aad, sizeof r.aad);
    EVP_EncryptUpdate(c, r.text.data(), &len, r.text.data(), static_cast<int>(r.text.size()));
    EVP_EncryptFinal_ex(c, r.text.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.text.size()));
}
BENCHMARK(BM_AesGcmSealOpenSsl)->Arg(16)->Arg(32);

// One record's open into a buffer of its own, as the record layer opens into
// the reader's room, the tag checked.
void BM_AesGcmOpenOwn(benchmark::State& state) {
  AesGcmRecord r(static_cast<size_t>(state.range(0)));
  crypto::AesGcm gcm;
  if (!KeyOwn(state, gcm, r)) return;
  // A separate buffer leaves the sealed record intact, so every iteration opens the same bytes and
  // the tag matches each time.
  std::vector<uint8_t> out(r.sealed.size());
  uint8_t tag[16];
  for (auto _ : state) {
    gcm.Start(r.nonce, r.aad);
    gcm.Decrypt(r.sealed.data(), out.data(), r.sealed.size());
    gcm.Finish(tag);
    // The comparison belongs to the timed work, since OpenSSL's final call checks the tag too. It
    // also tests our code against a record OpenSSL sealed.
    if (CRYPTO_memcmp(tag, r.tag, sizeof tag) != 0) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.sealed.size()));
}
BENCHMARK(BM_AesGcmOpenOwn)->Apply(AesGcmArgs);

void BM_AesGcmOpenOpenSsl(benchmark::State& state) {
  AesGcmRecord r(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, r.Cipher(), nullptr, r.key.data(), nullptr);
  std::vector<uint8_t> out(r.sealed.size());
  int len = 0;
  for (auto _ : state) {
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, r.nonce);
    EVP_DecryptUpdate(c, nullptr, &len, r.aad, sizeof r.aad);
    EVP_DecryptUpdate(c, out.data(), &len, r.sealed.data(), static_cast<int>(r.sealed.size()));
    // The expected tag has to be set before the final call, which compares it and returns
    // something other than 1 on a mismatch.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, r.tag);
    if (EVP_DecryptFinal_ex(c, out.data() + len, &len) != 1) std::abort();
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.sealed.size()));
}
BENCHMARK(BM_AesGcmOpenOpenSsl)->Arg(16)->Arg(32);

void BM_Blake3Hash(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Blake3Hash(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// In BLAKE3's 1024-byte chunks the sizes are a part of one chunk, 16 chunks and 1024 chunks.
BENCHMARK(BM_Blake3Hash)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024);

// The chunk paths alone, over 16 KiB: portable, SSE4.1, AVX2, AVX-512.
void BM_Blake3Chunks(benchmark::State& state) {
  using namespace crypto::blake3_impl;
  auto backend = static_cast<Backend>(state.range(0));
  if (!BackendSupported(backend)) {
    state.SkipWithError("backend not supported on this CPU");
    return;
  }
  constexpr size_t kChunks = 16;
  std::vector<uint8_t> in(kChunks * crypto::kBlake3ChunkLen, 0x5A);
  // Each chunk yields a chaining value of eight 32-bit words, so 16 chunks fill 128 words.
  uint32_t cvs[kChunks * 8];
  for (auto _ : state) {
    HashChunks(backend, in.data(), kChunks, kIv, 0, 0, cvs);
    benchmark::DoNotOptimize(cvs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Blake3Chunks)
    ->Arg(static_cast<int>(crypto::blake3_impl::Backend::kPortable))
    ->Arg(static_cast<int>(crypto::blake3_impl::Backend::kSse41))
    ->Arg(static_cast<int>(crypto::blake3_impl::Backend::kAvx2))
    ->Arg(static_cast<int>(crypto::blake3_impl::Backend::kAvx512));

}  // namespace
