// Browsers built on Chromium send the hello of the Chromium they ship, and
// Android apps using OkHttp send Conscrypt's (BoringSSL without GREASE).

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls::presets {
namespace {

HelloSpec Renamed(HelloSpec s, std::string name) {
  s.name = std::move(name);
  return s;
}

}  // namespace

// Edge 85 is Chromium 85: after TLS 1.0/1.1 left, before ALPS.
HelloSpec Edge85() { return Renamed(Chrome87(), "edge_85"); }

// 360 Browser 7.5 sits on a Chromium of the TLS 1.2-only era.
HelloSpec Browser360_7_5() { return Renamed(Chrome58(), "360_7_5"); }

// 360 Browser 11.0 is Chromium 78: TLS 1.3 with 1.0 and 1.1 still offered.
HelloSpec Browser360_11_0() { return Renamed(Chrome72(), "360_11_0"); }

// QQ Browser 11.1 is Chromium 94: ALPS, no 3DES.
HelloSpec QqBrowser11_1() { return Renamed(Chrome96(), "qq_11_1"); }

// OkHttp 4 on Android 11: OkHttp's suite list (3DES last), Conscrypt's
// fixed extension order, X25519 share only, no ALPS, SCT or certificate
// compression.
HelloSpec AndroidOkHttp11() {
  HelloSpec s;
  s.name = "android_11_okhttp";
  s.cipher_suites = ChromeSuites(true);
  s.cipher_suites.erase(s.cipher_suites.begin());  // no GREASE
  s.extensions = ChromeExtensions(false, 0, false);
  for (uint16_t id : {kGrease, ext::kSct, ext::kCompressCertificate}) std::erase(s.extensions, id);
  s.supported_groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  s.key_shares = {group::kX25519};
  s.signature_algorithms = ChromeSigalgs(true);
  s.supported_versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

}  // namespace tivane::platform::tls::presets
