// ML-KEM-768 by operation, deterministic (fixed seeds, no RAND_bytes), and the
// hash calls and polynomial steps that make it up. Each operation alternates
// between two keys, as a thread keeps the last matrix it expanded: a fresh
// key's matrix is never there, a client's own key's is when it decapsulates.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "platform/crypto/keccak.h"
#include "platform/crypto/mlkem768.h"
#include "platform/crypto/mlkem768_hash.h"
#include "platform/crypto/mlkem768_poly.h"

namespace {

namespace mlkem = tivane::platform::crypto::mlkem768;
namespace internal = mlkem::internal;

template <typename T>
const T& Must(const mlkem::Result<T>& r) {
  if (!r.ok()) std::abort();
  return r.value();
}

std::array<uint8_t, 64> Seed(uint8_t x) {
  std::array<uint8_t, 64> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(x + 7 * i);
  return s;
}

// Two keys, their ciphertexts, taken in turn by every operation below.
struct Keys {
  std::array<uint8_t, 64> seeds[2] = {Seed(1), Seed(3)};
  mlkem::KeyPair kps[2];
  mlkem::Ciphertext cts[2];
  std::array<uint8_t, 64> m = Seed(2);

  Keys() {
    for (int k = 0; k < 2; ++k) {
      kps[k] = Must(mlkem::KeyGenFromSeed(seeds[k]));
      cts[k] =
          Must(mlkem::Encapsulate(kps[k].encapsulation_key, std::span(m).first(32))).ciphertext;
    }
  }
};

void BM_KemKeyGen(benchmark::State& state) {
  const Keys keys;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Must(mlkem::KeyGenFromSeed(keys.seeds[i++ % 2])));
}
BENCHMARK(BM_KemKeyGen);

void BM_KemEncapsulate(benchmark::State& state) {
  const Keys keys;
  const auto m32 = std::span(keys.m).first(32);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(mlkem::Encapsulate(keys.kps[i++ % 2].encapsulation_key, m32)));
  }
}
BENCHMARK(BM_KemEncapsulate);

void BM_KemDecapsulate(benchmark::State& state) {
  const Keys keys;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % 2;
    benchmark::DoNotOptimize(Must(mlkem::Decapsulate(keys.kps[k].decapsulation_key, keys.cts[k])));
  }
}
BENCHMARK(BM_KemDecapsulate);

// The client's share of a handshake: a fresh key, then the server's ciphertext.
void BM_KemClientHandshake(benchmark::State& state) {
  const Keys keys;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % 2;
    const mlkem::KeyPair fresh = Must(mlkem::KeyGenFromSeed(keys.seeds[k]));
    benchmark::DoNotOptimize(Must(mlkem::Decapsulate(fresh.decapsulation_key, keys.cts[k])));
  }
}
BENCHMARK(BM_KemClientHandshake);

// H(ek): SHA3-256 over a whole encapsulation key.
void BM_KemHashSha3_256Ek(benchmark::State& state) {
  std::array<uint8_t, mlkem::kEncapsulationKeySize> ek{};
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    internal::Sha3_256({ek}, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KemHashSha3_256Ek);

// G(m || h): SHA3-512 over 64 bytes.
void BM_KemHashSha3_512(benchmark::State& state) {
  const auto in = Seed(3);
  std::array<uint8_t, 64> out;
  for (auto _ : state) {
    internal::Sha3_512({in}, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KemHashSha3_512);

// One matrix entry's stream: SHAKE128 of 34 bytes, three blocks out.
void BM_KemHashShake128Entry(benchmark::State& state) {
  const auto in = Seed(4);
  std::array<uint8_t, 3 * 168> out;
  for (auto _ : state) {
    internal::Shake128({std::span(in).first(34)}, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KemHashShake128Entry);

// One noise polynomial's PRF: SHAKE256 of 33 bytes, 128 out.
void BM_KemHashShake256Prf(benchmark::State& state) {
  const auto in = Seed(5);
  std::array<uint8_t, 128> out;
  for (auto _ : state) {
    internal::Shake256({std::span(in).first(33)}, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KemHashShake256Prf);

// Our sponge against OpenSSL's, through EVP with one context reused (its
// cheapest use), for one stream: H(ek) is nine permutations, G one.
void BM_KeccakOurs(benchmark::State& state, size_t rate, size_t in_len, size_t out_len) {
  std::vector<uint8_t> in(in_len), out(out_len);
  for (auto _ : state) {
    tivane::platform::crypto::keccak::Sponge sponge(rate,
                                                    tivane::platform::crypto::keccak::kSha3Pad);
    sponge.Absorb(in);
    sponge.Squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_KeccakOurs, sha3_256_ek, 136, mlkem::kEncapsulationKeySize, 32);
BENCHMARK_CAPTURE(BM_KeccakOurs, sha3_512_64, 72, 64, 64);

void BM_KeccakOpenSsl(benchmark::State& state, const char* name, size_t in_len, size_t out_len) {
  std::vector<uint8_t> in(in_len), out(out_len);
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK_CAPTURE(BM_KeccakOpenSsl, sha3_256_ek, "SHA3-256", mlkem::kEncapsulationKeySize, 32);
BENCHMARK_CAPTURE(BM_KeccakOpenSsl, sha3_512_64, "SHA3-512", 64, 64);

void BM_KeccakPermute(benchmark::State& state) {
  uint64_t a[25] = {1};
  for (auto _ : state) {
    tivane::platform::crypto::keccak::Permute(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_KeccakPermute);

void BM_KeccakPermute4(benchmark::State& state) {
  alignas(32) uint64_t a[25][4] = {{1, 2, 3, 4}};
  for (auto _ : state) {
    tivane::platform::crypto::keccak::Permute4(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_KeccakPermute4);

internal::Poly Sample(uint32_t x) {
  internal::Poly p;
  for (int16_t& c : p.c) {
    x = x * 1103515245 + 12345;
    c = static_cast<int16_t>((x >> 8) % internal::kQ);
  }
  return p;
}

void BM_KemPolyNtt(benchmark::State& state) {
  const internal::Poly p = Sample(1);
  for (auto _ : state) {
    internal::Poly f = p;
    internal::Ntt(f);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_KemPolyNtt);

void BM_KemPolyInvNtt(benchmark::State& state) {
  const internal::Poly p = Sample(2);
  for (auto _ : state) {
    internal::Poly f = p;
    internal::InvNtt(f);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_KemPolyInvNtt);

void BM_KemPolyMulAccNtt(benchmark::State& state) {
  const internal::Poly a = Sample(3), b = Sample(4);
  internal::Poly acc{};
  for (auto _ : state) {
    internal::MulAccNtt(acc, a, b);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_KemPolyMulAccNtt);

}  // namespace
