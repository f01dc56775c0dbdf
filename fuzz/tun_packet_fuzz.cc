// IP packet parsing: every view lies inside the bytes given, lengths add up,
// and checksum verification never reads past them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/tun/packet.h"

using korrin::proxy::tun::Packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many bytes follow in "later read buffers".
  const std::size_t extra = data[0] % 4 == 0 ? data[0] : 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  Packet p;
  if (!korrin::proxy::tun::ParsePacket(bytes, extra, &p)) return 0;
  const std::uint8_t* lo = bytes.data();
  const std::uint8_t* hi = bytes.data() + bytes.size();
  if (p.header.data() != lo || p.header.size() < 20) std::abort();
  if (p.payload.data() != lo + p.header.size() || p.payload.data() + p.payload.size() > hi) std::abort();
  if (p.missing > extra) std::abort();
  if (p.fragment && p.offset % 8 != 0) std::abort();
  if (p.src.v4 != p.dst.v4) std::abort();
  (void)korrin::proxy::tun::Verified(p);
  return 0;
}
