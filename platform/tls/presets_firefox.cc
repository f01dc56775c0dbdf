// Firefox's hellos come from NSS: no GREASE, a fixed extension order, X25519
// and P-256 shares, delegated credentials and record_size_limit; Firefox 118
// added a GREASE ECH extension (payload 223 bytes plus the tag).

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {

HelloSpec Firefox105() {
  HelloSpec s;
  s.name = "firefox_105";
  s.cipher_suites = {suite::kAes128GcmSha256,
                     suite::kChaCha20Poly1305Sha256,
                     suite::kAes256GcmSha384,
                     suite::kEcdheEcdsaAes128GcmSha256,
                     suite::kEcdheRsaAes128GcmSha256,
                     suite::kEcdheEcdsaChaCha20Poly1305,
                     suite::kEcdheRsaChaCha20Poly1305,
                     suite::kEcdheEcdsaAes256GcmSha384,
                     suite::kEcdheRsaAes256GcmSha384,
                     suite::kEcdheEcdsaAes256CbcSha,
                     suite::kEcdheEcdsaAes128CbcSha,
                     suite::kEcdheRsaAes128CbcSha,
                     suite::kEcdheRsaAes256CbcSha,
                     suite::kRsaAes128GcmSha256,
                     suite::kRsaAes256GcmSha384,
                     suite::kRsaAes128CbcSha,
                     suite::kRsaAes256CbcSha};
  s.extensions = {ext::kServerName,        ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                  ext::kSupportedGroups,   ext::kEcPointFormats,       ext::kSessionTicket,
                  ext::kAlpn,              ext::kStatusRequest,        ext::kDelegatedCredentials,
                  ext::kKeyShare,          ext::kSupportedVersions,    ext::kSignatureAlgorithms,
                  ext::kPskKeyExchangeModes, ext::kRecordSizeLimit,    ext::kPadding};
  s.supported_groups = {group::kX25519,    group::kSecp256r1, group::kSecp384r1,
                        group::kSecp521r1, group::kFfdhe2048, group::kFfdhe3072};
  s.key_shares = {group::kX25519, group::kSecp256r1};
  s.signature_algorithms = {sig::kEcdsaP256Sha256,  sig::kEcdsaP384Sha384,  sig::kEcdsaP521Sha512,
                            sig::kRsaPssRsaeSha256, sig::kRsaPssRsaeSha384, sig::kRsaPssRsaeSha512,
                            sig::kRsaPkcs1Sha256,   sig::kRsaPkcs1Sha384,   sig::kRsaPkcs1Sha512,
                            sig::kEcdsaSha1,        sig::kRsaPkcs1Sha1};
  s.supported_versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.delegated_credentials = {sig::kEcdsaP256Sha256, sig::kEcdsaP384Sha384, sig::kEcdsaP521Sha512, sig::kEcdsaSha1};
  s.record_size_limit = 0x4001;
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
  s.ech_grease = {{{0x0001, 0x0001}}, {239}, 32};
  return s;
}

}  // namespace tivane::platform::tls::presets
