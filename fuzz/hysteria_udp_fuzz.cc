// Arbitrary datagrams through the Hysteria UDP message parser and the
// defragger: no crash, a parsed message serializes back to its datagram, a
// joined message holds what its fragments held.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "proxy/hysteria/protocol.h"

using namespace korrin::proxy::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Defragger d;
  // The input is a series of datagrams, each after a one-byte length.
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    std::vector<std::uint8_t> datagram(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    auto m = ParseUDPMessage(datagram);
    if (!m.ok()) continue;
    if (m->Addr.empty() || m->Addr.size() > 2048 || m->Data.empty()) std::abort();
    // A datagram whose length used the shortest form comes back byte for byte.
    std::vector<std::uint8_t> out(m->Size());
    if (m->Serialize(out) != static_cast<int>(out.size())) std::abort();
    if (out.size() == datagram.size() && std::memcmp(out.data() + 4, datagram.data() + 4, out.size() - 4) != 0) {
      std::abort();
    }
    auto frags = FragUDPMessage(*m, 40);
    if (m->Size() <= 40 && frags.size() != 1) std::abort();
    if (m->Size() > 40 && !frags.empty()) {
      std::vector<std::uint8_t> joined;
      for (const auto& f : frags) {
        if (f.Size() > 40) std::abort();
        joined.insert(joined.end(), f.Data.begin(), f.Data.end());
      }
      if (joined.size() != m->Data.size() || !std::equal(joined.begin(), joined.end(), m->Data.begin())) std::abort();
    }
    auto whole = d.Feed(*m);
    datagram.assign(datagram.size(), 0);  // the defragger must not look back
    if (whole && whole->FragCount > 1) std::abort();
  }
  return 0;
}
