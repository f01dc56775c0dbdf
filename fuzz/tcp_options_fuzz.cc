// The option walk of a SYN: whatever the bytes, the negotiated values stay
// within their bounds, with timestamps allowed or not.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxy/tun/tcp_lightweight.h"

namespace tun = korrin::proxy::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 40) size = 40;  // a TCP header holds no more
  for (bool stamps : {false, true}) {
    const tun::SynOptions o = tun::ParseSynOptions(std::span(data, size), 1460, stamps);
    if (o.mss < 48 || o.mss > (o.stamps ? 1448 : 1460)) std::abort();
    if (o.snd_shift > 14 || (o.rcv_shift != 0 && o.rcv_shift != 5)) std::abort();
    if (o.snd_shift != 0 && o.rcv_shift == 0) std::abort();
    if (o.stamps && !stamps) std::abort();
    // Later segments find the same value the SYN negotiated with.
    std::uint32_t v = 0;
    const bool found = tun::FindTimestamp(std::span(data, size), &v);
    if (o.stamps && (!found || v != o.stamp)) std::abort();
  }
  return 0;
}
