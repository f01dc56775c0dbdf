#pragma once

// A built ClientHello: its bytes, which the caller may patch (random and
// session id) before the handshake sends and hashes them byte for byte, and
// the private halves of its key shares.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/hello_template.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"

namespace tivane::platform::tls {

struct HelloOptions {
  // Host name for SNI. An IP literal (IPv6 bracketed or not) or empty sends no SNI.
  std::string server_name;
  // When set, replaces the preset's ALPN list; an empty list drops the extension.
  std::optional<std::vector<std::string>> alpn;
  // Every random choice and private key of the hello (and of a retry's
  // share or a TLS 1.2 key exchange) comes from here, so outside tests it
  // must be a cryptographic generator; empty: SystemRandom.
  RandomSource random;
  // QUIC: the body of quic_transport_parameters, written at the place the
  // hello template gives that extension (a QUIC template always has it).
  Bytes quic_transport_parameters;
};

class ClientHello {
 public:
  // Offsets in raw(): type (1), length (3), version (2), random, session id length.
  static constexpr size_t kRandomOffset = 6;
  static constexpr size_t kSessionIdOffset = 39;

  // The whole handshake message as it will be sent and hashed.
  const Bytes& raw() const { return raw_; }
  std::span<const uint8_t> random() const;
  std::span<const uint8_t> session_id() const;
  void SetRandom(std::span<const uint8_t, 32> random);
  // The new id must have the length of the current one.
  Status SetSessionId(std::span<const uint8_t> id);

  const HelloSpec& spec() const { return spec_; }
  const std::vector<KeyShare>& key_shares() const { return shares_; }
  const KeyShare* FindShare(uint16_t group) const;
  // The private key of the plain X25519 share, if one is offered.
  std::optional<std::array<uint8_t, 32>> X25519PrivateKey() const;
  // The X25519 half of the X25519MLKEM768 share, if one is offered.
  std::optional<std::array<uint8_t, 32>> HybridX25519PrivateKey() const;

  // The second hello after a HelloRetryRequest: the same hello (same random
  // and session id as currently patched) with one fresh share of `group`, the
  // cookie if any, and no padding.
  Result<Bytes> BuildRetry(uint16_t group, ByteSpan cookie, std::optional<KeyShare>& new_share) const;
  // A fresh share of `group` from the hello's random source.
  Result<KeyShare> NewShare(uint16_t group) const;
  // Once the handshake is over: the shares' private keys go (wiped), and the
  // message with them, so that a long connection keeps neither.
  void DropSecrets();

 private:
  friend Result<ClientHello> BuildClientHello(const HelloSpec& spec, const HelloOptions& options);
  struct Retry {
    uint16_t group;
    ByteSpan cookie;
    const KeyShare* share;
  };
  Result<Bytes> Encode(const Retry* retry) const;
  void WriteExtension(uint16_t id, size_t grease_index, const Retry* retry, Bytes& out) const;

  HelloSpec spec_;
  std::string sni_;
  std::vector<std::string> alpn_;
  std::array<uint16_t, 7> grease_{};  // cipher, group, ext1, ext2, version, ticket, ech config id
  std::vector<uint16_t> order_;       // extension codes after shuffling
  Bytes ech_grease_;                  // the GREASE ECH extension body
  std::vector<KeyShare> shares_;
  RandomSource random_;
  Bytes quic_transport_parameters_;
  Bytes raw_;
};

Result<ClientHello> BuildClientHello(const HelloSpec& spec, const HelloOptions& options);

// True for an IPv4 or IPv6 literal, with or without brackets.
bool IsIpLiteral(const std::string& name);

}  // namespace tivane::platform::tls
