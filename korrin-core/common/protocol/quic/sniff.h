#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::protocol::quic {

// The server name of the ClientHello inside a client's Initial packets.
struct SniffHeader {
  std::string domain;

  static constexpr const char* kProtocol = "quic";
  const char* Protocol() const { return kProtocol; }
  const std::string& Domain() const { return domain; }
};

// "not quic" and "not initial packet"; compared by identity.
const error& ErrNotQuic();
const error& ErrNotInitial();

// Largest ClientHello that Initial packets can reassemble into.
inline constexpr std::size_t kMaxReassembly = 32768;

// Removes the public protection of every Initial packet (versions 1, 2 and
// draft 29) in the datagrams given back to back, reassembles their CRYPTO
// frames and reads the ClientHello's host name. The bytes are changed in
// place (unmasked and decrypted): pass a copy. Answers ErrNotEnoughInfo for
// no bytes or a packet cut short, ErrNotQuic / ErrNotInitial for what is not
// a client's Initial, the decryption or frame error, or ErrProtoNeedMoreData
// when every packet was read without giving a name.
Result<SniffHeader> SniffQUIC(std::span<std::uint8_t> b);

// HKDF-Expand-Label of TLS 1.3 over SHA-256 with an empty context; length
// at most 255 * 32.
std::vector<std::uint8_t> HkdfExpandLabel(std::span<const std::uint8_t> secret,
                                          std::string_view label, std::size_t length);

// A variable-length integer below 65536; false (cursor unchanged) otherwise.
bool ReadShortQUICVarint(tivane::platform::bytes::ByteReader& r, std::uint64_t& out);

}  // namespace korrin::common::protocol::quic
