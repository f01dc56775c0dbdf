#pragma once

// NSS's TLS 1.3 client with ECH, an implementation nobody here wrote, for
// one connection to a loopback server of ours. The certificate is not
// checked: the tests that use it are about the hellos.

#include <cstdint>
#include <string>

#include "platform/tls/client.h"

namespace tivane::platform::tls::testing {

struct NssResult {
  bool handshake = false;
  int32_t error = 0;            // NSS's error code when the handshake failed
  bool retry_with_ech = false;  // the error says: refused, retry configs sent
  bool ech_accepted = false;
  Bytes retry_configs;
};

// Connects to 127.0.0.1:port naming server_name, offers config_list, and
// after a handshake writes "ping". Groups X25519 and P-256, a share of the
// first only (a server preferring P-256 sends a HelloRetryRequest).
NssResult NssConnect(uint16_t port, const std::string& server_name, const Bytes& config_list);

}  // namespace tivane::platform::tls::testing
