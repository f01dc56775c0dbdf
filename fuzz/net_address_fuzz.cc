// ParseAddress and ParseDestination on arbitrary text, checking that what
// they accept prints and converts back to the same value.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/net/address.h"
#include "common/net/destination.h"

namespace net = korrin::common::net;

namespace {

// Prints the broken rule and the input's length, not its bytes, then aborts so that the fuzzer
// records the input.
void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s for input of %zu bytes\n", what, text.size());
  std::abort();
}

// ParseAddress reports no error, so every text, even an empty one, must give a domain, a 4-byte IP
// or a 16-byte IP.
void CheckAddress(std::string_view text) {
  net::Address a = net::ParseAddress(text);
  Check(!a.IsNone(), "ParseAddress gave none", text);
  net::IPOrDomain m = net::NewIPOrDomain(a);
  Check(net::AsAddress(&m) == a, "IPOrDomain round trip", text);
  if (a.Family().IsDomain()) {
    Check(a.String() == a.Domain(), "domain String", text);
    // The domain must be one unbroken piece of the input: the parser may cut text off the ends but
    // not rewrite what it keeps.
    Check(text.find(a.Domain()) != std::string_view::npos, "domain is not part of the text", text);
    return;
  }
  auto ip = a.IP();
  // This has to come first: the inet_ntop calls and the indexing up to ip[11] below rely on the
  // length matching the family.
  Check(ip.size() == (a.Family().IsIPv4() ? 4u : 16u), "IP length", text);
  Check(net::ParseAddress(a.String()) == a, "IP String does not parse back", text);
  Check(net::IPAddress(ip) == a, "IPAddress of IP", text);
  char buf[INET6_ADDRSTRLEN];
  if (a.Family().IsIPv4()) {
    Check(a.String() == inet_ntop(AF_INET, ip.data(), buf, sizeof buf), "IPv4 text", text);
    return;
  }
  // Ten zero bytes and then ff ff, as in ::ffff:10.0.0.1. Such an address must already have become
  // the 4-byte 10.0.0.1.
  bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                ip[10] == 0xff && ip[11] == 0xff;
  Check(!mapped, "IPv4-mapped kept as IPv6", text);
  // glibc agrees with RFC 5952 except where the first 96 bits are zero.
  if (!std::all_of(ip.begin(), ip.begin() + 12, [](auto b) { return b == 0; })) {
    std::string want = std::string("[") + inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) + "]";
    Check(a.String() == want, "IPv6 text differs from inet_ntop", text);
  }
}

void CheckDestination(std::string_view text) {
  auto [d, err] = net::ParseDestination(text);
  if (err) {
    // A failed parse still returns a destination, and its port must be zero rather than a
    // half-parsed value.
    Check(d.Port.Value() == 0, "port set on failure", text);
    Check(d.Network != net::UNIX, "UNIX never fails", text);
    return;
  }
  if (d.Network == net::Unknown) {
    Check(d.NetAddr().empty() && d.String() == "unknown:", "Unknown network text", text);
    return;
  }
  // Hosts that print back unambiguously must parse back to the same value.
  bool printable =
      d.Network == net::UNIX || d.Address.Family().IsIP() ||
      (!d.Address.Domain().empty() && d.Address.Domain().find(':') == std::string::npos);
  // An empty domain, or one holding a colon, is left out because its printed form could be split
  // at a different place.
  if (printable) {
    auto [again, err2] = net::ParseDestination(d.String());
    Check(!err2 && again == d, "String does not parse back", text);
  }
  net::SocketAddr raw = d.RawNetAddr();
  // Only an IP destination is bound to have a socket address. A domain or UNIX one may give none
  // and ends at the return below; if it gives one, it must pass the same round trips.
  bool must_have = d.Network != net::UNIX && d.Address.Family().IsIP();
  Check(!must_have || !raw.IsNone(), "no socket address for an IP destination", text);
  if (raw.IsNone()) return;
  Check(net::DestinationFromAddr(raw) == d, "socket address round trip", text);
  // A sockaddr does not record the socket type, so the kind is passed beside the pointer and
  // length.
  net::SocketAddr sys = net::SocketAddrFromSys(raw.kind(), raw.sockaddr_ptr(), raw.sockaddr_len());
  Check(sys == raw, "system form round trip", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddress(text);
  CheckDestination(text);
  return 0;
}
