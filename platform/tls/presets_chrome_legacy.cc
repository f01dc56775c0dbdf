// Chrome before 96: TLS 1.2-only hellos with Channel ID (58, 62), then TLS
// 1.3 from 70 with TLS 1.0 and 1.1 still in supported_versions until 84,
// certificate compression from 72, 3DES until 93 and rsa_pkcs1_sha1 in
// signature_algorithms until about 80. GREASE throughout.

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {
namespace {

// Chrome 70..83: TLS 1.3 suites, 3DES, TLS 1.0 to 1.3 offered.
HelloSpec Chrome13Early(std::string name, bool cert_compression, bool sha1) {
  HelloSpec s = ChromeBase(std::move(name));
  s.cipher_suites = ChromeSuites(true);
  s.signature_algorithms = ChromeSigalgs(sha1);
  s.supported_versions = {kGrease, kTls13, kTls12, kTls11, kTls10};
  s.alps.clear();
  s.extensions = ChromeExtensions(false, 0, false);
  if (!cert_compression) {
    s.cert_compression.clear();
    std::erase(s.extensions, ext::kCompressCertificate);
  }
  return s;
}

}  // namespace

// No supported_versions or key_share: on the wire a TLS 1.2 hello.
HelloSpec Chrome58() {
  HelloSpec s;
  s.name = "chrome_58";
  s.cipher_suites = ChromeSuites(true);
  s.cipher_suites.erase(s.cipher_suites.begin() + 1, s.cipher_suites.begin() + 4);  // TLS 1.3
  s.extensions = {kGrease,
                  ext::kRenegotiationInfo,
                  ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kSessionTicket,
                  ext::kSignatureAlgorithms,
                  ext::kStatusRequest,
                  ext::kSct,
                  ext::kAlpn,
                  ext::kChannelId,
                  ext::kEcPointFormats,
                  ext::kSupportedGroups,
                  kGrease,
                  ext::kPadding};
  s.supported_groups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  s.signature_algorithms = ChromeSigalgs(true);
  s.alpn = {"h2", "http/1.1"};
  return s;
}

HelloSpec Chrome62() {
  HelloSpec s = Chrome58();
  s.name = "chrome_62";
  return s;
}

HelloSpec Chrome70() { return Chrome13Early("chrome_70", false, true); }
HelloSpec Chrome72() { return Chrome13Early("chrome_72", true, true); }
HelloSpec Chrome83() { return Chrome13Early("chrome_83", true, false); }

// TLS 1.0 and 1.1 left supported_versions in 84.
HelloSpec Chrome87() {
  HelloSpec s = Chrome83();
  s.name = "chrome_87";
  s.supported_versions = {kGrease, kTls13, kTls12};
  return s;
}

// 3DES gone (93), ALPS at its first codepoint (91).
HelloSpec Chrome96() {
  HelloSpec s = ChromeBase("chrome_96");
  s.extensions = ChromeExtensions(true, ext::kApplicationSettingsOld, false);
  return s;
}

}  // namespace tivane::platform::tls::presets
