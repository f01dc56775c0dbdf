/*
 * Generates an X25519 key pair, writes an ECHConfig around its public key field by field, and
 * parses the bytes back so that the key and the config list carry the same parsed config.
 * Separately, it issues a CA and two leaves under it, loaded as server certificates. Failures
 * throw.
 */
#include "ech_keys.h"

#include <stdexcept>

#include "platform/tls/ech.h"

namespace tivane::platform::tls::testing {
namespace {

// Appends v in network byte order: 0x0120 becomes 0x01, 0x20. Bits above the low 16 are dropped.
void U16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

EchTestKey MakeEchKey(uint8_t config_id, const std::string& public_name, uint8_t maximum_name_length,
                      const std::vector<EchCipherSuite>& suites) {
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  if (!kp.ok()) throw std::runtime_error(kp.err().ToString());
  Bytes contents{config_id};
  U16(contents, hpke::kKemX25519HkdfSha256);
  U16(contents, kp->public_key.size());
  contents.insert(contents.end(), kp->public_key.begin(), kp->public_key.end());
  // The length counts bytes, not suites: two suites of two 16-bit ids each give 8.
  U16(contents, suites.size() * 4);
  for (const auto& s : suites) {
    U16(contents, s.kdf);
    U16(contents, s.aead);
  }
  contents.push_back(maximum_name_length);
  // A single length byte limits the name to 255 bytes.
  contents.push_back(static_cast<uint8_t>(public_name.size()));
  contents.insert(contents.end(), public_name.begin(), public_name.end());
  U16(contents, 0);  // no extensions
  Bytes raw;
  U16(raw, kEchConfigVersion);
  // The body is built first because its length precedes it.
  U16(raw, contents.size());
  raw.insert(raw.end(), contents.begin(), contents.end());
  auto config = ParseEchConfig(ByteSpan(raw.data(), raw.size()));
  if (!config.ok()) throw std::runtime_error(config.err().ToString());
  EchTestKey k{EchKey{kp->private_key, *config}, {}};
  k.config_list = EncodeEchConfigList({*config});
  return k;
}

EchPki::EchPki(const std::string& hidden_name, const std::string& public_name) {
  ca_key = MakeKey(KeyKind::kEcdsaP256);
  ca = MakeCert({"ECH Test CA", {}, {}, true}, ca_key.get(), nullptr, nullptr);
  ca_pem = CertPem(ca.get());
  // The names must differ: equal ones would both land in hidden, leaving public_leaf unset.
  for (const std::string& name : {hidden_name, public_name}) {
    auto key = MakeKey(KeyKind::kEcdsaP256);
    auto cert = MakeCert({name, {name}, {}}, key.get(), ca.get(), ca_key.get());
    auto loaded = LoadServerCertificate(CertPem(cert.get()), KeyPem(key.get()));
    if (!loaded.ok()) throw std::runtime_error(loaded.err().ToString());
    (name == hidden_name ? hidden : public_leaf) = *loaded;
  }
}

}  // namespace tivane::platform::tls::testing
