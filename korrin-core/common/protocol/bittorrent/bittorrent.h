#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/base/result.h"

namespace korrin::common::protocol::bittorrent {

// BitTorrent carries no host name.
struct SniffHeader {
  static constexpr const char* kProtocol = "bittorrent";
  const char* Protocol() const { return kProtocol; }
  const std::string& Domain() const {
    static const std::string kNone;
    return kNone;
  }
};

// "not bittorrent header"; compared by identity.
const error& ErrNotBittorrentHeader();

// The peer-wire handshake that opens a BitTorrent TCP connection (BEP 3):
// ErrNotEnoughInfo below 20 bytes.
Result<SniffHeader> SniffBittorrent(std::span<const std::uint8_t> b);

// The first datagram of a uTP connection (BEP 29): a version 1 SYN with a
// zero timestamp difference and a well-formed extension chain that ends
// the datagram. ErrNotEnoughInfo below 20 bytes.
Result<SniffHeader> SniffUTP(std::span<const std::uint8_t> b);

}  // namespace korrin::common::protocol::bittorrent
