#pragma once

// The server's half of a TLS 1.3 key exchange: answers a client's key share
// with our share and the shared secret (X25519, X25519MLKEM768, P-256).

#include <cstdint>

#include "platform/crypto/x25519.h"
#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

struct ServerShare {
  Bytes public_key;  // the key_exchange bytes of our ServerHello
  Bytes secret;      // the (EC)DHE input of the key schedule
};

bool CanAnswerShare(uint16_t group);
Result<ServerShare> AnswerShare(uint16_t group, ByteSpan client_share);

// X25519 with a raw 32-byte private key; fails on a malformed or low-order peer value.
Result<Bytes> X25519Agree(ByteSpan private_key, ByteSpan peer_public);
// The same with a peer value whose table is made already.
Result<Bytes> X25519Agree(ByteSpan private_key, const crypto::x25519::FixedPoint& peer);

}  // namespace tivane::platform::tls
