// Safari and iOS hellos (Apple's BoringSSL): GREASE as in Chrome, a fixed
// order, TLS 1.0 to 1.3 in supported_versions, zlib certificate compression,
// and rsa_pss_rsae_sha384 listed twice in signature_algorithms.

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {
namespace {

HelloSpec AppleBase(std::string name) {
  HelloSpec s;
  s.name = std::move(name);
  s.extensions = {kGrease,
                  ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kRenegotiationInfo,
                  ext::kSupportedGroups,
                  ext::kEcPointFormats,
                  ext::kAlpn,
                  ext::kStatusRequest,
                  ext::kSignatureAlgorithms,
                  ext::kSct,
                  ext::kKeyShare,
                  ext::kPskKeyExchangeModes,
                  ext::kSupportedVersions,
                  ext::kCompressCertificate,
                  kGrease,
                  ext::kPadding};
  s.supported_groups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1,
                        group::kSecp521r1};
  s.key_shares = {kGrease, group::kX25519};
  s.signature_algorithms = {sig::kEcdsaP256Sha256,  sig::kRsaPssRsaeSha256, sig::kRsaPkcs1Sha256,
                            sig::kEcdsaP384Sha384,  sig::kEcdsaSha1,        sig::kRsaPssRsaeSha384,
                            sig::kRsaPssRsaeSha384, sig::kRsaPkcs1Sha384,   sig::kRsaPssRsaeSha512,
                            sig::kRsaPkcs1Sha512,   sig::kRsaPkcs1Sha1};
  s.supported_versions = {kGrease, kTls13, kTls12, kTls11, kTls10};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cert_compression::kZlib};
  return s;
}

// iOS's TLS 1.2 suites: CBC with SHA-256 and SHA-384 MACs still offered.
const std::vector<uint16_t> kIos12Suites = {suite::kEcdheEcdsaAes256GcmSha384,
                                            suite::kEcdheEcdsaAes128GcmSha256,
                                            suite::kEcdheEcdsaChaCha20Poly1305,
                                            suite::kEcdheRsaAes256GcmSha384,
                                            suite::kEcdheRsaAes128GcmSha256,
                                            suite::kEcdheRsaChaCha20Poly1305,
                                            suite::kEcdheEcdsaAes256CbcSha384,
                                            suite::kEcdheEcdsaAes128CbcSha256,
                                            suite::kEcdheEcdsaAes256CbcSha,
                                            suite::kEcdheEcdsaAes128CbcSha,
                                            suite::kEcdheRsaAes256CbcSha384,
                                            suite::kEcdheRsaAes128CbcSha256,
                                            suite::kEcdheRsaAes256CbcSha,
                                            suite::kEcdheRsaAes128CbcSha,
                                            suite::kRsaAes256GcmSha384,
                                            suite::kRsaAes128GcmSha256,
                                            suite::kRsaAes256CbcSha256,
                                            suite::kRsaAes128CbcSha256,
                                            suite::kRsaAes256CbcSha,
                                            suite::kRsaAes128CbcSha,
                                            suite::kEcdheEcdsa3DesEdeCbcSha,
                                            suite::kEcdheRsa3DesEdeCbcSha,
                                            suite::kRsa3DesEdeCbcSha};

// iOS 11 and 12 before TLS 1.3: the TLS 1.2 suites, NPN offered, and the
// extensions in the order of Apple's older stack; 12 added GREASE.
HelloSpec IosTls12(std::string name, bool grease) {
  HelloSpec s = AppleBase(std::move(name));
  s.cipher_suites = kIos12Suites;
  s.extensions = {ext::kRenegotiationInfo,
                  ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kSignatureAlgorithms,
                  ext::kStatusRequest,
                  ext::kNextProtocolNegotiation,
                  ext::kSct,
                  ext::kAlpn,
                  ext::kEcPointFormats,
                  ext::kSupportedGroups};
  s.supported_groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1};
  s.key_shares.clear();
  s.supported_versions.clear();
  s.cert_compression.clear();
  if (grease) {
    s.cipher_suites.insert(s.cipher_suites.begin(), kGrease);
    s.extensions.insert(s.extensions.begin(), kGrease);
    s.extensions.insert(s.extensions.end(), {kGrease, ext::kPadding});
    s.supported_groups.insert(s.supported_groups.begin(), kGrease);
  }
  return s;
}

}  // namespace

HelloSpec Safari16() {
  HelloSpec s = AppleBase("safari_16_0");
  s.cipher_suites = {kGrease,
                     suite::kAes128GcmSha256,
                     suite::kAes256GcmSha384,
                     suite::kChaCha20Poly1305Sha256,
                     suite::kEcdheEcdsaAes256GcmSha384,
                     suite::kEcdheEcdsaAes128GcmSha256,
                     suite::kEcdheEcdsaChaCha20Poly1305,
                     suite::kEcdheRsaAes256GcmSha384,
                     suite::kEcdheRsaAes128GcmSha256,
                     suite::kEcdheRsaChaCha20Poly1305,
                     suite::kEcdheEcdsaAes256CbcSha,
                     suite::kEcdheEcdsaAes128CbcSha,
                     suite::kEcdheRsaAes256CbcSha,
                     suite::kEcdheRsaAes128CbcSha,
                     suite::kRsaAes256GcmSha384,
                     suite::kRsaAes128GcmSha256,
                     suite::kRsaAes256CbcSha,
                     suite::kRsaAes128CbcSha,
                     suite::kEcdheEcdsa3DesEdeCbcSha,
                     suite::kEcdheRsa3DesEdeCbcSha,
                     suite::kRsa3DesEdeCbcSha};
  return s;
}

// Safari 26 puts the X25519MLKEM768 hybrid first, as a group and a share.
HelloSpec Safari26_3() {
  HelloSpec s = Safari16();
  s.name = "safari_26_3";
  s.supported_groups.insert(s.supported_groups.begin() + 1, group::kX25519MlKem768);
  s.key_shares = {kGrease, group::kX25519MlKem768, group::kX25519};
  return s;
}

HelloSpec Ios14() {
  HelloSpec s = AppleBase("ios_14");
  s.cipher_suites = {kGrease, suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                     suite::kChaCha20Poly1305Sha256};
  s.cipher_suites.insert(s.cipher_suites.end(), kIos12Suites.begin(), kIos12Suites.end());
  return s;
}

// iOS 13: TLS 1.3 on, certificate compression not yet.
HelloSpec Ios13() {
  HelloSpec s = Ios14();
  s.name = "ios_13";
  std::erase(s.extensions, ext::kCompressCertificate);
  s.cert_compression.clear();
  return s;
}

HelloSpec Ios12_1() { return IosTls12("ios_12_1", true); }
HelloSpec Ios11_1() { return IosTls12("ios_11_1", false); }

}  // namespace tivane::platform::tls::presets
