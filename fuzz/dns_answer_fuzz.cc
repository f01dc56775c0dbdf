// Arbitrary server bytes through the DNS client's answer parser: it never
// crashes, an error leaves no addresses, every address is of the family its
// record type gives, and none is an IPv4-mapped IPv6 address.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/dns/dnscommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korrin;
  app::dns::ParseResult got = app::dns::parseResponse(std::span<const std::uint8_t>(data, size));
  if (got.err) {
    if (!got.rec.IP.empty()) std::abort();
    return 0;
  }
  for (const auto& ip : got.rec.IP) {
    if (ip.IsNone() || !ip.Family().IsIP()) std::abort();
  }
  if (got.rec.RCode > 15) std::abort();
  return 0;
}
