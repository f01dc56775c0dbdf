// BitTorrent handshakes and uTP datagrams from any client of the tunnel.
// Invariants beyond "no crash": the handshake answer depends on the first 20
// bytes only, and a recognised uTP request is a version 1 SYN.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/protocol/bittorrent/bittorrent.h"

using korrin::common::protocol::bittorrent::SniffBittorrent;
using korrin::common::protocol::bittorrent::SniffUTP;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto bt = SniffBittorrent(in);
  if (size >= 20) {
    auto head = SniffBittorrent(in.first(20));
    if (bt.ok() != head.ok()) std::abort();
  }
  auto utp = SniffUTP(in);
  if (utp.ok() && (size < 20 || data[0] != 0x41)) std::abort();
  return 0;
}
