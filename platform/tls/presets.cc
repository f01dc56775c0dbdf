#include "platform/tls/presets.h"

#include <array>

#include "platform/tls/constants.h"
#include "platform/tls/presets_internal.h"

namespace tivane::platform::tls {
namespace {

const std::vector<HelloSpec>& Specs() {
  // Made one at a time: a list of 41 specs built at once would put
  // all their temporaries in one frame, on the fiber of the first handshake.
  static const std::vector<HelloSpec> specs = [] {
    static constexpr HelloSpec (*const kMakers[])() = {
        &presets::Chrome133,
        &presets::Chrome131,
        &presets::Chrome120,
        &presets::Chrome120Pq,
        &presets::Chrome115Pq,
        &presets::Chrome115PqPsk,
        &presets::Chrome114PaddingPskShuffle,
        &presets::Chrome112,
        &presets::Chrome112PskShuffle,
        &presets::Chrome106Shuffle,
        &presets::Chrome102,
        &presets::Chrome100,
        &presets::Chrome100Psk,
        &presets::Chrome96,
        &presets::Chrome87,
        &presets::Chrome83,
        &presets::Chrome72,
        &presets::Chrome70,
        &presets::Chrome62,
        &presets::Chrome58,
        &presets::Edge106,
        &presets::Edge85,
        &presets::Browser360_11_0,
        &presets::Browser360_7_5,
        &presets::QqBrowser11_1,
        &presets::AndroidOkHttp11,
        &presets::Firefox148,
        &presets::Firefox120,
        &presets::Firefox105,
        &presets::Firefox102,
        &presets::Firefox99,
        &presets::Firefox65,
        &presets::Firefox63,
        &presets::Firefox56,
        &presets::Firefox55,
        &presets::Safari26_3,
        &presets::Safari16,
        &presets::Ios14,
        &presets::Ios13,
        &presets::Ios12_1,
        &presets::Ios11_1,
    };
    std::vector<HelloSpec> v;
    v.reserve(std::size(kMakers));
    for (auto* make : kMakers) v.push_back(make());
    return v;
  }();
  return specs;
}

const std::vector<const HelloSpec*>& Table() {
  static const std::vector<const HelloSpec*> table = [] {
    std::vector<const HelloSpec*> t;
    for (const HelloSpec& s : Specs()) t.push_back(&s);
    return t;
  }();
  return table;
}

}  // namespace

const HelloSpec& DefaultPreset() { return *Table().front(); }

const HelloSpec* FindPreset(std::string_view name) {
  for (const HelloSpec* s : Table()) {
    if (s->name == name) return s;
  }
  return nullptr;
}

std::span<const HelloSpec* const> AllPresets() { return Table(); }

HelloSpec PlainSpec(std::vector<uint16_t> tls13_suites, std::vector<uint16_t> key_shares) {
  HelloSpec s;
  s.name = "plain";
  s.cipher_suites = tls13_suites.empty()
                        ? std::vector<uint16_t>{suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                                suite::kChaCha20Poly1305Sha256}
                        : tls13_suites;
  for (uint16_t c : {suite::kEcdheEcdsaAes128GcmSha256, suite::kEcdheRsaAes128GcmSha256,
                     suite::kEcdheEcdsaAes256GcmSha384, suite::kEcdheRsaAes256GcmSha384,
                     suite::kEcdheEcdsaChaCha20Poly1305, suite::kEcdheRsaChaCha20Poly1305}) {
    s.cipher_suites.push_back(c);
  }
  s.extensions = {ext::kServerName,          ext::kExtendedMasterSecret,
                  ext::kRenegotiationInfo,   ext::kSupportedGroups,
                  ext::kEcPointFormats,      ext::kAlpn,
                  ext::kSignatureAlgorithms, ext::kKeyShare,
                  ext::kPskKeyExchangeModes, ext::kSupportedVersions,
                  ext::kCompressCertificate};
  s.supported_groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1};
  s.key_shares = key_shares.empty() ? std::vector<uint16_t>{group::kX25519} : key_shares;
  s.signature_algorithms = {sig::kEd25519,          sig::kEcdsaP256Sha256,  sig::kEcdsaP384Sha384,
                            sig::kEcdsaP521Sha512,  sig::kRsaPssRsaeSha256, sig::kRsaPssRsaeSha384,
                            sig::kRsaPssRsaeSha512, sig::kRsaPssPssSha256,  sig::kRsaPkcs1Sha256,
                            sig::kRsaPkcs1Sha384,   sig::kRsaPkcs1Sha512};
  s.supported_versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cert_compression::kBrotli, cert_compression::kZlib};
  return s;
}

}  // namespace tivane::platform::tls
