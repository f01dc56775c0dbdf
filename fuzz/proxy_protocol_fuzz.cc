// PROXY protocol headers come from whoever connects to a listener that
// accepts them. Invariants beyond "no crash": a parsed header never claims
// more bytes than it was given, parsing exactly its bytes gives the same
// header, and every shorter prefix still asks for more (never fails), so a
// header split across reads parses as it would in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/internet/proxy_protocol.h"

using korrin::transport::internet::ParseProxyHeader;
using korrin::transport::internet::ProxyParse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  ProxyParse p = ParseProxyHeader(in);
  if (p.status == ProxyParse::kInvalid && !p.err) std::abort();
  if (p.status != ProxyParse::kDone) return 0;
  std::size_t n = p.header.length;
  if (n == 0 || n > size) std::abort();
  ProxyParse exact = ParseProxyHeader(in.first(n));
  if (exact.status != ProxyParse::kDone || exact.header.length != n ||
      !(exact.header.source == p.header.source) ||
      !(exact.header.destination == p.header.destination)) {
    std::abort();
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (ParseProxyHeader(in.first(k)).status != ProxyParse::kNeedMore) std::abort();
  }
  return 0;
}
