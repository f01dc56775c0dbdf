#pragma once

// Dials a loopback TLS server with a hello built from a spec.

#include <chrono>
#include <memory>
#include <string>

#include "platform/tls/client.h"
#include "platform/tls/presets.h"

namespace tivane::platform::tls::testing {

struct Dialed {
  std::unique_ptr<SocketTransport> transport;
  std::unique_ptr<Client> client;
  Status status;
};

// Connects and runs the handshake (10 s deadline).
Dialed Dial(uint16_t port, const HelloSpec& spec, ClientConfig config, const std::string& sni = "localhost");

// Reads until `want` bytes arrived or the connection ends; stops after the timeout.
std::string ReadAtLeast(Client& client, Transport& transport, size_t want,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

ClientConfig TrustingConfig(const std::string& ca_pem, const std::string& name = "localhost");

}  // namespace tivane::platform::tls::testing
