// Chrome's hellos come from BoringSSL: GREASE in suites, groups, shares,
// versions and two extensions; since Chrome 110 the extension order is
// shuffled per connection; since 117 a GREASE ECH extension; since 124 a
// post-quantum hybrid share (Kyber draft, then X25519MLKEM768 from 131);
// Chrome 133 moved ALPS to its new codepoint.

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {
namespace {

// BoringSSL's GREASE ECH: HKDF-SHA256 with AES-128-GCM (AES hardware),
// payload 128..224 in steps of 32, plus the 16-byte tag; enc is the public
// key of a fresh X25519 key pair.
EchGreaseSpec ChromeEch() { return {{{0x0001, 0x0001}}, {144, 176, 208, 240}, 32, EchEnc::kX25519PublicKey}; }

// BoringSSL keeps pre_shared_key last, after padding; it is written only
// when a session is resumed.
HelloSpec WithPsk(HelloSpec s, std::string name) {
  s.name = std::move(name);
  s.extensions.push_back(ext::kPreSharedKey);
  return s;
}

}  // namespace

std::vector<uint16_t> ChromeSuites(bool with_3des) {
  std::vector<uint16_t> v = {kGrease,
                             suite::kAes128GcmSha256,
                             suite::kAes256GcmSha384,
                             suite::kChaCha20Poly1305Sha256,
                             suite::kEcdheEcdsaAes128GcmSha256,
                             suite::kEcdheRsaAes128GcmSha256,
                             suite::kEcdheEcdsaAes256GcmSha384,
                             suite::kEcdheRsaAes256GcmSha384,
                             suite::kEcdheEcdsaChaCha20Poly1305,
                             suite::kEcdheRsaChaCha20Poly1305,
                             suite::kEcdheRsaAes128CbcSha,
                             suite::kEcdheRsaAes256CbcSha,
                             suite::kRsaAes128GcmSha256,
                             suite::kRsaAes256GcmSha384,
                             suite::kRsaAes128CbcSha,
                             suite::kRsaAes256CbcSha};
  if (with_3des) v.push_back(suite::kRsa3DesEdeCbcSha);
  return v;
}

std::vector<uint16_t> ChromeSigalgs(bool with_sha1) {
  std::vector<uint16_t> v = {sig::kEcdsaP256Sha256,  sig::kRsaPssRsaeSha256, sig::kRsaPkcs1Sha256,
                             sig::kEcdsaP384Sha384,  sig::kRsaPssRsaeSha384, sig::kRsaPkcs1Sha384,
                             sig::kRsaPssRsaeSha512, sig::kRsaPkcs1Sha512};
  if (with_sha1) v.push_back(sig::kRsaPkcs1Sha1);
  return v;
}

std::vector<uint16_t> ChromeExtensions(bool alps, uint16_t alps_code, bool ech) {
  std::vector<uint16_t> e = {kGrease,
                             ext::kServerName,
                             ext::kExtendedMasterSecret,
                             ext::kRenegotiationInfo,
                             ext::kSupportedGroups,
                             ext::kEcPointFormats,
                             ext::kSessionTicket,
                             ext::kAlpn,
                             ext::kStatusRequest,
                             ext::kSignatureAlgorithms,
                             ext::kSct,
                             ext::kKeyShare,
                             ext::kPskKeyExchangeModes,
                             ext::kSupportedVersions,
                             ext::kCompressCertificate};
  if (alps) e.push_back(alps_code);
  if (ech) e.push_back(ext::kEncryptedClientHello);
  e.push_back(kGrease);
  e.push_back(ext::kPadding);
  return e;
}

HelloSpec ChromeBase(std::string name) {
  HelloSpec s;
  s.name = std::move(name);
  s.cipher_suites = ChromeSuites(false);
  s.supported_groups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  s.key_shares = {kGrease, group::kX25519};
  s.signature_algorithms = ChromeSigalgs(false);
  s.supported_versions = {kGrease, kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.alps = {"h2"};
  s.cert_compression = {cert_compression::kBrotli};
  return s;
}

HelloSpec Chrome100() {
  HelloSpec s = ChromeBase("chrome_100");
  s.extensions = ChromeExtensions(true, ext::kApplicationSettingsOld, false);
  return s;
}

HelloSpec Chrome102() {
  HelloSpec s = Chrome100();
  s.name = "chrome_102";
  return s;
}

HelloSpec Chrome120() {
  HelloSpec s = ChromeBase("chrome_120");
  s.extensions = ChromeExtensions(true, ext::kApplicationSettingsOld, true);
  s.order = ExtensionOrder::kChromium;
  s.ech_grease = ChromeEch();
  return s;
}

HelloSpec Chrome131() {
  HelloSpec s = Chrome120();
  s.name = "chrome_131";
  s.supported_groups = {kGrease, group::kX25519MlKem768, group::kX25519, group::kSecp256r1,
                        group::kSecp384r1};
  s.key_shares = {kGrease, group::kX25519MlKem768, group::kX25519};
  return s;
}

HelloSpec Chrome133() {
  HelloSpec s = Chrome131();
  s.name = "chrome_133";
  s.extensions = ChromeExtensions(true, ext::kApplicationSettings, true);
  return s;
}

// Chrome 115..123 behind its post-quantum flag, and 124..130 by default:
// the X25519Kyber768Draft00 hybrid (X25519 first, then the Kyber key).
HelloSpec Chrome120Pq() {
  HelloSpec s = Chrome120();
  s.name = "chrome_120_pq";
  s.supported_groups = {kGrease, group::kX25519Kyber768Draft00, group::kX25519, group::kSecp256r1,
                        group::kSecp384r1};
  s.key_shares = {kGrease, group::kX25519Kyber768Draft00, group::kX25519};
  return s;
}

// Chrome 115 had the shuffled order but no ECH GREASE yet.
HelloSpec Chrome115Pq() {
  HelloSpec s = Chrome120Pq();
  s.name = "chrome_115_pq";
  s.extensions = ChromeExtensions(true, ext::kApplicationSettingsOld, false);
  return s;
}

// Chrome 110..116 without the post-quantum share: shuffled, no ECH.
HelloSpec Chrome112() {
  HelloSpec s = Chrome100();
  s.name = "chrome_112";
  s.order = ExtensionOrder::kChromium;
  return s;
}

// Chrome 100..109 order, shuffled per hello as Chrome 110 began to do.
HelloSpec Chrome106Shuffle() {
  HelloSpec s = Chrome100();
  s.name = "chrome_106_shuffle";
  s.order = ExtensionOrder::kChromium;
  return s;
}

// Edge 106 is Chromium 106: Chrome's hello of that version.
HelloSpec Edge106() {
  HelloSpec s = Chrome100();
  s.name = "edge_106";
  return s;
}

// The PSK variants: the same hellos with pre_shared_key as the last
// extension. 114 sent what 112 did (shuffled, padded, no ECH yet).
HelloSpec Chrome100Psk() { return WithPsk(Chrome100(), "chrome_100_psk"); }
HelloSpec Chrome112PskShuffle() { return WithPsk(Chrome112(), "chrome_112_psk_shuf"); }
HelloSpec Chrome114PaddingPskShuffle() {
  return WithPsk(Chrome112(), "chrome_114_padding_psk_shuf");
}
HelloSpec Chrome115PqPsk() { return WithPsk(Chrome115Pq(), "chrome_115_pq_psk"); }

}  // namespace tivane::platform::tls::presets
