#include "platform/crypto/mldsa65.h"

#include <new>

#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto {
namespace {

using namespace mldsa65_internal;

// Hint positions per row: strictly increasing within a row, running row limits that never
// go back or past omega, zero padding. Anything else is a second encoding of the same hints
// and is refused.
bool HintBitUnpack(std::span<const uint8_t> y, Hints& h) {
  for (auto& row : h) row.fill(false);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = y[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const int first = index;
    for (; index < limit; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// z in NTT form; false when a coefficient reaches gamma1 - beta in absolute value.
bool DecodeZ(std::span<const uint8_t> packed, std::array<Poly, kL>& z_hat) {
  for (int j = 0; j < kL; ++j) {
    Poly& z = z_hat[j];
    UnpackBits(packed.subspan(j * kZPolySize, kZPolySize), 20, z);
    for (uint32_t& v : z) {
      const int32_t signed_z = kGamma1 - static_cast<int32_t>(v);
      if (signed_z >= kGamma1 - kBeta || signed_z <= -(kGamma1 - kBeta)) return false;
      v = signed_z < 0 ? static_cast<uint32_t>(signed_z + static_cast<int32_t>(kQ))
                       : static_cast<uint32_t>(signed_z);
    }
    Ntt(z);
  }
  return true;
}

// Hints and z from a signature of the right size; c_tilde is its first kCTildeSize bytes.
bool DecodeSignature(std::span<const uint8_t> signature, Hints& hints,
                     std::array<Poly, kL>& z_hat) {
  return HintBitUnpack(signature.last(kHintSize), hints) &&
         DecodeZ(signature.subspan(kCTildeSize, kL * kZPolySize), z_hat);
}

// The high bits of r in [0, q), moved by one step (mod 16) toward r's low part when hinted.
uint32_t UseHint(bool hint, uint32_t r) {
  constexpr int32_t kAlpha = 2 * kGamma2;
  const int32_t rr = static_cast<int32_t>(r);
  int32_t r0 = rr % kAlpha;
  if (r0 > kGamma2) r0 -= kAlpha;
  int32_t r1;
  if (rr - r0 == static_cast<int32_t>(kQ) - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (rr - r0) / kAlpha;
  }
  if (!hint) return static_cast<uint32_t>(r1);
  return static_cast<uint32_t>(r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15);
}

// Per-call state on the heap: callers may run on threads with small stacks.
struct Workspace {
  MdCtx md{EVP_MD_CTX_new()};
  Stream stream;
  Hints hints;
  std::array<Poly, kL> z_hat;
  Poly c_hat, a, t1, acc;
  std::array<uint8_t, kK * kW1PolySize> w1;
};

// Row i of w1 = UseHint(h, A z - c t1 2^d), packed four bits a coefficient.
bool W1Row(Workspace& ws, std::span<const uint8_t> public_key, int i) {
  const auto rho = public_key.first(kRhoSize);
  ws.acc.fill(0);
  for (int j = 0; j < kL; ++j) {
    if (!RejNttPoly(ws.md.get(), rho, i, j, ws.stream, ws.a)) return false;
    MulAddNtt(ws.a, ws.z_hat[j], ws.acc);
  }
  UnpackBits(public_key.subspan(kRhoSize + i * kT1PolySize, kT1PolySize), 10, ws.t1);
  for (uint32_t& v : ws.t1) v <<= kD;  // below q: t1 < 2^10
  Ntt(ws.t1);
  for (int n = 0; n < kN; ++n) ws.acc[n] = SubQ(ws.acc[n], MulQ(ws.c_hat[n], ws.t1[n]));
  InverseNtt(ws.acc);
  uint8_t* out = ws.w1.data() + i * kW1PolySize;
  for (int n = 0; n < kN; n += 2) {
    out[n / 2] = static_cast<uint8_t>(UseHint(ws.hints[i][n], ws.acc[n]) |
                                      (UseHint(ws.hints[i][n + 1], ws.acc[n + 1]) << 4));
  }
  return true;
}

bool VerifyPieces(std::span<const uint8_t> public_key,
                  std::span<const std::span<const uint8_t>> message,
                  std::span<const uint8_t> signature) {
  if (public_key.size() != kMlDsa65PublicKeySize || signature.size() != kMlDsa65SignatureSize) {
    return false;
  }
  std::unique_ptr<Workspace> ws(new (std::nothrow) Workspace);
  if (ws == nullptr || ws->md == nullptr) return false;

  if (!DecodeSignature(signature, ws->hints, ws->z_hat)) return false;

  // mu = H(H(pk) || M')
  std::array<uint8_t, kTrSize> tr;
  const std::array<std::span<const uint8_t>, 1> pk_in = {public_key};
  if (!ShakeOnce(ws->md.get(), Shake256(), pk_in, tr)) return false;
  std::array<std::span<const uint8_t>, 4> mu_in = {tr};
  if (message.size() > mu_in.size() - 1) return false;
  std::copy(message.begin(), message.end(), mu_in.begin() + 1);
  std::array<uint8_t, kMuSize> mu;
  if (!ShakeOnce(ws->md.get(), Shake256(), std::span(mu_in).first(1 + message.size()), mu)) {
    return false;
  }

  const auto c_tilde = signature.first(kCTildeSize);
  if (!ChallengeNtt(ws->md.get(), c_tilde, ws->stream, ws->c_hat)) return false;
  for (int i = 0; i < kK; ++i) {
    if (!W1Row(*ws, public_key, i)) return false;
  }

  std::array<uint8_t, kCTildeSize> expected;
  const std::array<std::span<const uint8_t>, 2> c_in = {mu, ws->w1};
  if (!ShakeOnce(ws->md.get(), Shake256(), c_in, expected)) return false;
  return std::equal(expected.begin(), expected.end(), c_tilde.begin());
}

}  // namespace

bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context) {
  if (context.size() > kMlDsa65MaxContextSize) return false;
  const std::array<uint8_t, 2> prefix = {0, static_cast<uint8_t>(context.size())};
  const std::array<std::span<const uint8_t>, 3> pieces = {prefix, context, message};
  return VerifyPieces(public_key, pieces, signature);
}

bool MlDsa65VerifyInternal(std::span<const uint8_t> public_key,
                           std::span<const uint8_t> formatted_message,
                           std::span<const uint8_t> signature) {
  const std::array<std::span<const uint8_t>, 1> pieces = {formatted_message};
  return VerifyPieces(public_key, pieces, signature);
}

namespace mldsa65_detail {

bool SignatureWellFormed(std::span<const uint8_t> signature) {
  if (signature.size() != kMlDsa65SignatureSize) return false;
  struct Decoded {
    Hints hints;
    std::array<Poly, kL> z_hat;
  };
  std::unique_ptr<Decoded> d(new (std::nothrow) Decoded);
  return d != nullptr && DecodeSignature(signature, d->hints, d->z_hat);
}

bool SampleInBall(std::span<const uint8_t> c_tilde, size_t first_squeeze,
                  std::array<int8_t, 256>& c) {
  MdCtx md(EVP_MD_CTX_new());
  if (md == nullptr) return false;
  std::array<uint8_t, kBallCap> stream;
  return SampleInBallWith(md.get(), c_tilde, first_squeeze, stream, c);
}

}  // namespace mldsa65_detail
}  // namespace tivane::platform::crypto
