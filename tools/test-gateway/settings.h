#pragma once

// The gateway's settings file (JSON) and the core configuration built from it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.pb.h"

namespace tivane::gateway {

struct User {
  std::string id;     // UUID text
  std::string flow;   // "" or the Vision flow name
  std::string email;  // names the user in reports
};

struct Settings {
  std::string listen = "0.0.0.0";
  std::uint16_t port = 443;
  // REALITY: where unauthenticated clients are relayed, the names and short
  // ids the clients must present, the X25519 private key.
  std::string dest;
  std::vector<std::string> serverNames;
  std::array<std::uint8_t, 32> privateKey{};
  std::vector<std::string> shortIds;  // hex, up to 16 digits
  std::uint64_t maxTimeDiffMs = 0;
  // Plain TLS in place of REALITY: the served chain and its key, PEM. Empty:
  // REALITY.
  std::string tlsCertificatePem;
  std::string tlsKeyPem;
  std::vector<User> users;
  std::string stats;             // file for report lines; empty: standard output
  std::uint32_t statsIntervalMs = 0;  // 0: no progress lines
  std::string logLevel = "warning";
  // Lets users reach private and loopback addresses (the test origins).
  bool allowPrivate = true;
  // Reverse portal: connections accepted on reverseListen (IP:PORT) are
  // carried back through a client's reverse connection to reverseTo
  // (HOST:PORT, as the client's side names it). Empty: no portal.
  std::string reverseListen;
  std::string reverseTo;
  // VLESS encryption under VLESS: the keys of the chain in the client's
  // order (32 bytes: an X25519 private key; 64: an ML-KEM-768 seed). None:
  // off.
  std::vector<std::vector<std::uint8_t>> encryptionKeys;
  std::uint32_t encryptionXorMode = 0;
  std::uint32_t encryptionTicketSeconds = 0;
  std::string encryptionPadding;
};

// The whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& out);
// The settings, or an error text naming the key at fault.
bool ParseSettings(const std::string& json, Settings& out, std::string& err);
// The core configuration: REALITY (or TLS) listener with the VLESS inbound tagged
// "gateway-in", the direct outbound "direct".
korrin::core::Config BuildCoreConfig(const Settings& s);

// X25519 public key of a private key; a fresh pair for --genkey.
std::array<std::uint8_t, 32> PublicKey(const std::array<std::uint8_t, 32>& priv);
std::array<std::uint8_t, 32> NewPrivateKey();
std::string Base64URL(const std::uint8_t* p, std::size_t n);

}  // namespace tivane::gateway
