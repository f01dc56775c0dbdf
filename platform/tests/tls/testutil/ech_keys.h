#pragma once

// ECH keys for the tests (a fresh X25519 key pair with its ECHConfig) and
// certificates for a hidden and a public name.

#include <string>
#include <vector>

#include "platform/tls/ech_config.h"
#include "platform/tls/server.h"
#include "pki.h"

namespace tivane::platform::tls::testing {

struct EchTestKey {
  EchKey key;
  Bytes config_list;  // an ECHConfigList holding only this config
};

EchTestKey MakeEchKey(uint8_t config_id, const std::string& public_name, uint8_t maximum_name_length = 0,
                      const std::vector<EchCipherSuite>& suites = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}});

// A CA with a leaf for a hidden name and one for the public name of an ECH
// config, as a server presents them.
struct EchPki {
  EchPki(const std::string& hidden_name, const std::string& public_name);
  PkeyPtr ca_key;
  X509Ptr ca;
  std::string ca_pem;
  ServerCertificate hidden, public_leaf;
};

}  // namespace tivane::platform::tls::testing
