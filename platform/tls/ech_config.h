#pragma once

// Encrypted Client Hello configurations (RFC 9849 section 4): the
// ECHConfigList a client gets from DNS or its settings, and the server's list
// of private keys with their configurations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/hpke.h"

namespace tivane::platform::tls {

// The only ECHConfig version we know; others are skipped.
inline constexpr uint16_t kEchConfigVersion = 0xfe0d;

struct EchCipherSuite {
  uint16_t kdf;
  uint16_t aead;
};

struct EchConfigExtension {
  uint16_t type;
  Bytes data;
};

struct EchConfig {
  Bytes raw;  // the whole ECHConfig, version and length included: HPKE's info ends with it
  uint8_t config_id = 0;
  uint16_t kem = 0;
  Bytes public_key;
  std::vector<EchCipherSuite> cipher_suites;
  uint8_t maximum_name_length = 0;
  std::string public_name;
  std::vector<EchConfigExtension> extensions;
};

// Every config of a known version, in order. Malformed bytes anywhere fail
// the whole list; so does a list with no config of a known version.
Result<std::vector<EchConfig>> ParseEchConfigList(ByteSpan list);
// One ECHConfig (version, length, contents), as the server's key sets carry it.
Result<EchConfig> ParseEchConfig(ByteSpan config);

// The first config this client can use, with the first cipher suite it can
// use: a KEM and suite we implement, a public key of the KEM's size and no
// mandatory extension (high bit of the type set) that we do not know.
struct EchChoice {
  EchConfig config;
  hpke::Suite suite;
};
std::optional<EchChoice> SelectEchConfig(const std::vector<EchConfig>& configs);

// A server's ECH key: the HPKE private key and its config.
struct EchKey {
  Bytes private_key;
  EchConfig config;
};
// Entries of a 2-byte length and the private key, then a 2-byte length and
// one ECHConfig. A length past the end, a short entry or an entry with bytes
// left over is "invalid ECH key set length"; keys read so far are dropped.
Result<std::vector<EchKey>> ParseEchKeySetList(ByteSpan list);

}  // namespace tivane::platform::tls
