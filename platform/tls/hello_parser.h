#pragma once

// Parses a ClientHello handshake message. The client reads back what its own
// (possibly patched) hello offers; tests and fuzzers check presets with it.
// Spans point into the parsed bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

struct ParsedClientHello {
  struct Extension {
    uint16_t id;
    ByteSpan body;
  };
  struct Share {
    uint16_t group;
    ByteSpan key;
  };
  struct EchOuter {
    uint16_t kdf, aead;
    uint8_t config_id;
    ByteSpan enc, payload;
  };

  uint16_t legacy_version = 0;
  ByteSpan random, session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<Extension> extensions;  // in order

  // Decoded contents of the extensions that have them.
  std::string server_name;
  std::vector<uint16_t> supported_groups, signature_algorithms, supported_versions, cert_compression,
      delegated_credentials;
  std::vector<Share> key_shares;
  std::vector<std::string> alpn, alps;
  std::vector<uint8_t> ec_point_formats, psk_modes;
  std::optional<uint16_t> record_size_limit;
  std::optional<EchOuter> ech;
  bool ech_inner = false;  // the ECH extension is the inner hello's mark
  size_t padding_length = 0;

  bool Has(uint16_t id) const;
};

// `message` is the handshake message with its 4-byte header.
Result<ParsedClientHello> ParseClientHello(ByteSpan message);

}  // namespace tivane::platform::tls
