#include "platform/tls/randomized_hello.h"

#include <algorithm>
#include <random>

#include "platform/tls/constants.h"

namespace tivane::platform::tls {

RandomizedWeights TunedRandomizedWeights() {
  RandomizedWeights w;
  w.tls13_max = 1.0;
  w.p256_share_first = 0.0;
  return w;
}

HelloSpec RandomizedSpec(uint64_t seed, const RandomizedWeights& w, bool alpn) {
  std::mt19937_64 rng(seed);
  auto flip = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  HelloSpec s;
  s.name = alpn ? "randomized_alpn" : "randomized_noalpn";
  bool grease = flip(w.grease);
  bool tls13 = flip(w.tls13_max);

  std::vector<uint16_t> t13 = {suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChaCha20Poly1305Sha256};
  std::vector<uint16_t> t12 = {suite::kEcdheEcdsaAes128GcmSha256,  suite::kEcdheRsaAes128GcmSha256,
                               suite::kEcdheEcdsaAes256GcmSha384,  suite::kEcdheRsaAes256GcmSha384,
                               suite::kEcdheEcdsaChaCha20Poly1305, suite::kEcdheRsaChaCha20Poly1305};
  std::vector<uint16_t> legacy = {suite::kEcdheRsaAes128CbcSha, suite::kEcdheRsaAes256CbcSha,
                                  suite::kRsaAes128GcmSha256,   suite::kRsaAes256GcmSha384,
                                  suite::kRsaAes128CbcSha,      suite::kRsaAes256CbcSha};
  std::shuffle(t13.begin(), t13.end(), rng);
  std::shuffle(t12.begin(), t12.end(), rng);
  if (grease) s.cipher_suites.push_back(kGrease);
  if (tls13) s.cipher_suites.insert(s.cipher_suites.end(), t13.begin(), t13.end());
  s.cipher_suites.insert(s.cipher_suites.end(), t12.begin(), t12.end());
  for (uint16_t c : legacy) {
    if (flip(w.optional_extension)) s.cipher_suites.push_back(c);
  }

  std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  if (flip(w.optional_extension)) groups.push_back(group::kSecp521r1);
  std::shuffle(groups.begin() + 1, groups.end(), rng);
  bool p256_first = flip(w.p256_share_first);
  if (p256_first) std::swap(groups[0], *std::find(groups.begin(), groups.end(), group::kSecp256r1));
  if (grease) s.supported_groups.push_back(kGrease);
  s.supported_groups.insert(s.supported_groups.end(), groups.begin(), groups.end());
  if (grease) s.key_shares.push_back(kGrease);
  s.key_shares.push_back(groups[0]);
  if (flip(w.second_share)) s.key_shares.push_back(groups[0] == group::kX25519 ? group::kSecp256r1 : group::kX25519);

  s.signature_algorithms = {sig::kEcdsaP256Sha256, sig::kRsaPssRsaeSha256, sig::kRsaPkcs1Sha256,
                            sig::kEcdsaP384Sha384, sig::kRsaPssRsaeSha384, sig::kRsaPkcs1Sha384,
                            sig::kRsaPssRsaeSha512, sig::kRsaPkcs1Sha512};
  if (flip(w.optional_extension)) s.signature_algorithms.push_back(sig::kEd25519);
  std::shuffle(s.signature_algorithms.begin() + 2, s.signature_algorithms.end(), rng);
  if (grease) s.supported_versions.push_back(kGrease);
  if (tls13) s.supported_versions.push_back(kTls13);
  s.supported_versions.push_back(kTls12);
  if (alpn) s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cert_compression::kBrotli};

  std::vector<uint16_t> exts = {ext::kServerName, ext::kSupportedGroups, ext::kEcPointFormats,
                                ext::kSignatureAlgorithms};
  if (tls13) exts.insert(exts.end(), {ext::kKeyShare, ext::kSupportedVersions, ext::kPskKeyExchangeModes});
  if (alpn) exts.push_back(ext::kAlpn);
  for (uint16_t e : {ext::kExtendedMasterSecret, ext::kRenegotiationInfo, ext::kSessionTicket, ext::kStatusRequest,
                     ext::kSct, ext::kCompressCertificate}) {
    if (flip(w.optional_extension)) exts.push_back(e);
  }
  std::shuffle(exts.begin(), exts.end(), rng);
  if (grease) {
    exts.insert(exts.begin(), kGrease);
    exts.push_back(kGrease);
  }
  if (flip(w.optional_extension)) exts.push_back(ext::kPadding);
  s.extensions = std::move(exts);
  return s;
}

}  // namespace tivane::platform::tls
