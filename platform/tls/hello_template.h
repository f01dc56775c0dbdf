#pragma once

// A ClientHello described as data: what a browser offers and in which order.
// Presets (presets.h) are tables of these; BuildClientHello turns one into
// the bytes of a hello.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tivane::platform::tls {

// In cipher, group, key-share, version and extension lists: a GREASE value
// (RFC 8701) chosen per hello. The first GREASE extension is empty, later
// ones carry one zero byte, as BoringSSL does.
inline constexpr uint16_t kGrease = 0x0a0a;

enum class ExtensionOrder : uint8_t {
  kFixed,     // as listed
  kChromium,  // shuffled per hello, except GREASE, padding and pre_shared_key
};

// What the GREASE ECH extension carries as its encapsulated key.
enum class EchEnc : uint8_t {
  kRandom,           // random bytes (NSS)
  kX25519PublicKey,  // the public key of a fresh X25519 key pair (BoringSSL)
};

struct EchGreaseSpec {
  // HPKE (kdf, aead) pairs and payload lengths; one of each is drawn per hello.
  std::vector<std::pair<uint16_t, uint16_t>> cipher_suites;
  std::vector<uint16_t> payload_lengths;
  size_t enc_length = 32;  // an X25519 public key
  EchEnc enc = EchEnc::kRandom;
};

struct HelloSpec {
  std::string name;  // e.g. "chrome_133"
  uint16_t legacy_version = 0x0303;
  size_t session_id_length = 32;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  // Extension codes in the order sent. ext::kPadding pads the hello to 512
  // bytes when it would otherwise be 256..511 bytes long (RFC 7685, as
  // BoringSSL and NSS do) and is left out otherwise.
  std::vector<uint16_t> extensions;
  ExtensionOrder order = ExtensionOrder::kFixed;

  std::vector<uint16_t> supported_groups;
  std::vector<uint16_t> key_shares;  // kGrease: a one-byte GREASE share
  // One X25519 key for the plain X25519 share and the X25519 half of
  // X25519MLKEM768 (NSS does); BoringSSL and Apple draw two.
  bool hybrid_shares_x25519 = false;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> supported_versions;
  std::vector<std::string> alpn;
  std::vector<std::string> alps;  // application_settings protocols
  std::vector<uint16_t> cert_compression;
  std::vector<uint16_t> delegated_credentials;
  std::vector<uint8_t> ec_point_formats = {0};
  std::vector<uint8_t> psk_modes = {1};
  uint16_t record_size_limit = 0x4001;
  EchGreaseSpec ech_grease;
};

}  // namespace tivane::platform::tls
