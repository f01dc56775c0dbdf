#pragma once

// What the real site sends after its Finished. A TLS 1.3 server follows the
// handshake with NewSessionTicket records whose number and lengths are
// typical of it; a gateway standing in for `dest` that sent none, or others,
// would stand out next to the site. So the server dials dest once per
// accepted server name with a browser hello, notes the ciphertext lengths of
// the records that come before any application data, and sends tickets in
// records of exactly those lengths to its authenticated clients.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/reality_server.h"

namespace tivane::platform::tls {

// Records noted per probe at most; later ones are not waited for.
inline constexpr size_t kMaxPostHandshakeRecords = 8;
// (dest, server name) keys the process keeps. A full table refuses new keys
// (their connections send no tickets); keys already there are updated.
inline constexpr size_t kMaxDetectedTargets = 1024;

// Smallest and largest ciphertext that carries one NewSessionTicket of ours:
// the message with a 1-byte ticket and an 8-byte nonce (25 bytes), the inner
// type and the 16-byte tag; at most a whole padded plaintext and the tag.
inline constexpr size_t kMinTicketRecord = 25 + 1 + 1 + 16;
inline constexpr size_t kMaxTicketRecord = kMaxPlaintext + 1 + 16;

struct DetectLimits {
  std::chrono::milliseconds dial{5000};       // the TCP connect (default dial only)
  std::chrono::milliseconds handshake{5000};  // from the hello to our Finished
  std::chrono::milliseconds records{3000};    // waiting for records after it
};

// The ciphertext lengths (the record header's length field) of the records
// dest sends after the handshake when `server_name` is asked for, in order:
// up to kMaxPostHandshakeRecords, until the first record that is not a
// handshake message or the records wait ends. Dials with config.dial when
// set (which must bound itself), else DialRealityDest under limits.dial.
// Errors: the dial's, the handshake's (a site without TLS 1.3 fails here),
// or a broken record.
Result<std::vector<uint16_t>> ProbePostHandshakeRecordLens(const RealityServerConfig& config,
                                                           const std::string& server_name,
                                                           const DetectLimits& limits = {});

struct DetectFailure {
  std::string server_name;
  Error error;
};

// Probes dest for each server name in turn and stores every result in the
// process-wide table. Blocking; every step is bounded by `limits`. A failed
// name keeps whatever it had and is reported back.
std::vector<DetectFailure> DetectPostHandshakeRecordLens(const RealityServerConfig& config,
                                                         const DetectLimits& limits = {});

// The process-wide table (any thread). None: not detected (yet), or failed.
std::optional<std::vector<uint16_t>> DetectedRecordLens(const std::string& dest, const std::string& server_name);
// False when the table is full and the key is new; lens beyond
// kMaxPostHandshakeRecords are dropped.
bool StoreDetectedRecordLens(const std::string& dest, const std::string& server_name,
                             std::span<const uint16_t> lens);
void ClearDetectedRecordLens();

// One NewSessionTicket per length, each in a record of that ciphertext
// length (clamped to [kMinTicketRecord, kMaxTicketRecord]): random ticket
// and age_add, the lifetime and counting nonce a stock server uses, zero
// padding when the ticket alone would not fill the record.
Status SendTicketRecords(Server& tls, std::span<const uint16_t> lens, const RandomSource& random = {});

}  // namespace tivane::platform::tls
