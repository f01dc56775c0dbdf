#pragma once

// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329.
// Every function below leaves coefficients canonical, in [0, q), and expects
// them canonical on input unless said otherwise. Nothing branches on or
// indexes by coefficient values except the rejection sampler, whose input is
// public.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tivane::platform::crypto::mlkem768::internal {

inline constexpr int kN = 256;
inline constexpr int16_t kQ = 3329;

struct Poly {
  int16_t c[kN];
};

// a mod q in [0, q) for any int16 a.
int16_t Reduce(int16_t a);
// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
int16_t MontgomeryReduce(int32_t a);

// Forward and inverse number-theoretic transforms. InvNtt expects the factor
// 2^-16 that MulAccNtt leaves in its products and removes it.
void Ntt(Poly& f);
void InvNtt(Poly& f);
// acc += a * b in the NTT domain, times 2^-16.
void MulAccNtt(Poly& acc, const Poly& a, const Poly& b);
// f * 2^16: undoes the factor of MulAccNtt where no InvNtt follows.
void ToMontgomery(Poly& f);
void Add(Poly& a, const Poly& b);
void Sub(Poly& a, const Poly& b);

// Round(2^d / q * x) mod 2^d and its inverse, d in [1, 11].
uint16_t Compress(int16_t x, int d);
int16_t Decompress(uint16_t y, int d);

// Packs 256 values of d bits (d in [1, 12]) into 32 * d bytes, little-endian.
void PackBits(const uint16_t values[kN], int d, uint8_t* out);
void UnpackBits(const uint8_t* in, int d, uint16_t values[kN]);

// 12-bit encoding of canonical coefficients (384 bytes).
void Encode12(const Poly& f, uint8_t out[384]);
// Decodes 12-bit values and reduces them mod q. Returns false if any value
// was >= q (the encapsulation-key modulus check); f is filled either way.
bool Decode12(const uint8_t in[384], Poly& f);

// Compress_d then pack, and unpack then Decompress_d (32 * d bytes).
void CompressEncode(const Poly& f, int d, uint8_t* out);
void DecodeDecompress(const uint8_t* in, int d, Poly& f);

// Centered binomial distribution with eta = 2 from 128 PRF bytes.
void SampleCbd2(const uint8_t in[128], Poly& f);

// Rejection sampling of a uniform NTT-domain polynomial from an XOF stream,
// fed in pieces of a multiple of 3 bytes: takes the first `filled`
// coefficients as done and returns how many are done after `len` more bytes.
int SampleNtt(const uint8_t* stream, size_t len, Poly& f, int filled);

// Each compiled form of the transforms and the product that this CPU can
// run, the plain one first, for tests.
struct PolyForms {
  const char* name;
  void (*ntt)(Poly&);
  void (*inv_ntt)(Poly&);
  void (*mul_acc)(Poly&, const Poly&, const Poly&);
  int (*sample_ntt)(const uint8_t*, size_t, Poly&, int);
};
std::vector<PolyForms> Forms();

}  // namespace tivane::platform::crypto::mlkem768::internal
