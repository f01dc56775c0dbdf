// Firefox's hellos come from NSS: no GREASE and a fixed extension order.
// 55 and 56 offered TLS 1.2 only, with DHE and 3DES suites; 63 and 65 sent
// RFC 8446 hellos (X25519 and P-256 shares, record_size_limit, TLS 1.0 and
// 1.1 still in supported_versions); by 99 DHE, 3DES and TLS 1.0/1.1 were
// gone and delegated credentials offered; 118 added a GREASE ECH extension
// (payload 223 bytes plus the tag, random enc); by 148 an X25519MLKEM768
// share first, whose X25519 key the plain x25519 share reuses, SCT and
// certificate compression.

#include <algorithm>

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {
namespace {

// TLS_DHE_RSA_WITH_AES_{128,256}_CBC_SHA: only old Firefox hellos offer them.
constexpr uint16_t kDheRsaAes128CbcSha = 0x0033;
constexpr uint16_t kDheRsaAes256CbcSha = 0x0039;

void InsertAfter(std::vector<uint16_t>& v, uint16_t after, std::initializer_list<uint16_t> items) {
  v.insert(std::find(v.begin(), v.end(), after) + 1, items);
}

HelloSpec Firefox12(std::string name) {
  HelloSpec s;
  s.name = std::move(name);
  s.cipher_suites = {suite::kEcdheEcdsaAes128GcmSha256,
                     suite::kEcdheRsaAes128GcmSha256,
                     suite::kEcdheEcdsaChaCha20Poly1305,
                     suite::kEcdheRsaChaCha20Poly1305,
                     suite::kEcdheEcdsaAes256GcmSha384,
                     suite::kEcdheRsaAes256GcmSha384,
                     suite::kEcdheEcdsaAes256CbcSha,
                     suite::kEcdheEcdsaAes128CbcSha,
                     suite::kEcdheRsaAes128CbcSha,
                     suite::kEcdheRsaAes256CbcSha,
                     kDheRsaAes128CbcSha,
                     kDheRsaAes256CbcSha,
                     suite::kRsaAes128CbcSha,
                     suite::kRsaAes256CbcSha,
                     suite::kRsa3DesEdeCbcSha};
  s.extensions = {ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kRenegotiationInfo,
                  ext::kSupportedGroups,
                  ext::kEcPointFormats,
                  ext::kSessionTicket,
                  ext::kAlpn,
                  ext::kStatusRequest,
                  ext::kSignatureAlgorithms,
                  ext::kPadding};
  s.supported_groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1};
  s.signature_algorithms = {sig::kEcdsaP256Sha256,  sig::kEcdsaP384Sha384,  sig::kEcdsaP521Sha512,
                            sig::kRsaPssRsaeSha256, sig::kRsaPssRsaeSha384, sig::kRsaPssRsaeSha512,
                            sig::kRsaPkcs1Sha256,   sig::kRsaPkcs1Sha384,   sig::kRsaPkcs1Sha512,
                            sig::kEcdsaSha1,        sig::kRsaPkcs1Sha1};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

HelloSpec Firefox13(std::string name) {
  HelloSpec s = Firefox12(std::move(name));
  s.cipher_suites.insert(
      s.cipher_suites.begin(),
      {suite::kAes128GcmSha256, suite::kChaCha20Poly1305Sha256, suite::kAes256GcmSha384});
  InsertAfter(s.extensions, ext::kStatusRequest, {ext::kKeyShare, ext::kSupportedVersions});
  InsertAfter(s.extensions, ext::kSignatureAlgorithms,
              {ext::kPskKeyExchangeModes, ext::kRecordSizeLimit});
  s.supported_groups.insert(s.supported_groups.end(), {group::kFfdhe2048, group::kFfdhe3072});
  s.key_shares = {group::kX25519, group::kSecp256r1};
  s.supported_versions = {kTls13, kTls12, kTls11, kTls10};
  s.record_size_limit = 0x4001;
  return s;
}

}  // namespace

HelloSpec Firefox55() { return Firefox12("firefox_55"); }
HelloSpec Firefox56() { return Firefox12("firefox_56"); }
HelloSpec Firefox63() { return Firefox13("firefox_63"); }
HelloSpec Firefox65() { return Firefox13("firefox_65"); }

HelloSpec Firefox105() {
  HelloSpec s = Firefox13("firefox_105");
  auto dhe = std::find(s.cipher_suites.begin(), s.cipher_suites.end(), kDheRsaAes128CbcSha);
  *dhe = suite::kRsaAes128GcmSha256;
  *(dhe + 1) = suite::kRsaAes256GcmSha384;
  std::erase(s.cipher_suites, suite::kRsa3DesEdeCbcSha);
  InsertAfter(s.extensions, ext::kStatusRequest, {ext::kDelegatedCredentials});
  s.supported_versions = {kTls13, kTls12};
  s.delegated_credentials = {sig::kEcdsaP256Sha256, sig::kEcdsaP384Sha384, sig::kEcdsaP521Sha512,
                             sig::kEcdsaSha1};
  return s;
}

HelloSpec Firefox102() {
  HelloSpec s = Firefox105();
  s.name = "firefox_102";
  return s;
}

HelloSpec Firefox99() {
  HelloSpec s = Firefox105();
  s.name = "firefox_99";
  return s;
}

HelloSpec Firefox120() {
  HelloSpec s = Firefox105();
  s.name = "firefox_120";
  s.extensions.insert(s.extensions.end() - 1, ext::kEncryptedClientHello);
  s.ech_grease = {{{0x0001, 0x0001}}, {239}, 32, EchEnc::kRandom};  // NSS fills enc with random bytes
  return s;
}

HelloSpec Firefox148() {
  HelloSpec s = Firefox120();
  s.name = "firefox_148";
  s.supported_groups.insert(s.supported_groups.begin(), group::kX25519MlKem768);
  s.key_shares = {group::kX25519MlKem768, group::kX25519, group::kSecp256r1};
  s.hybrid_shares_x25519 = true;  // NSS reuses the hybrid's X25519 key for the plain share
  InsertAfter(s.extensions, ext::kDelegatedCredentials, {ext::kSct});
  InsertAfter(s.extensions, ext::kRecordSizeLimit, {ext::kCompressCertificate});
  s.cert_compression = {cert_compression::kZlib, cert_compression::kBrotli,
                        cert_compression::kZstd};
  return s;
}

}  // namespace tivane::platform::tls::presets
