#pragma once

// The client's half of REALITY written out by hand for the server tests:
// seals a session id into a built hello and checks the HMAC leaf.

#include <array>
#include <cstdint>

#include "platform/tls/client.h"
#include "platform/tls/client_hello.h"

namespace tivane::platform::tls::testing {

struct SealFields {
  std::array<uint8_t, 3> version = {26, 10, 31};
  uint32_t unix_time = 0;  // 0: now
  std::array<uint8_t, 8> short_id{};
};

// Seals with the hello's X25519 share (plain, else the hybrid's half) and
// the server's public key; returns the auth key.
std::array<uint8_t, 32> SealSessionId(ClientHello& hello, std::span<const uint8_t, 32> server_public,
                                      const SealFields& fields);

// A client configuration that accepts exactly the leaf signed with this
// auth key (`verified` tells whether the HMAC leaf was seen).
ClientConfig HmacLeafConfig(std::array<uint8_t, 32> auth_key, std::shared_ptr<bool> verified);

// A fresh X25519 key pair: private, public.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> X25519KeyPair();

}  // namespace tivane::platform::tls::testing
