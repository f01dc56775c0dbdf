/*
 * Keeps a process-wide list of name servers and answers whether a given "ip:port" is on it.
 * Publishing swaps in a new immutable list through an atomic pointer, so readers take no mutex and
 * each works on one consistent snapshot.
 */
#include "transport/internet/dns_skip_list.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>

#include "common/net/destination.h"
#include "common/net/port.h"

namespace korrin::transport::internet {

namespace net = common::net;

namespace {

using List = std::vector<SkippedDNSServer>;

std::atomic<std::shared_ptr<const List>>& Published() {
  static std::atomic<std::shared_ptr<const List>> list;
  return list;
}

// An IP literal with an optional zone; none when the text is no IP.
net::Address ParseIP(std::string_view host, std::string* zone) {
  zone->clear();
  std::size_t pct = host.find('%');
  if (pct != std::string_view::npos) {
    *zone = std::string(host.substr(pct + 1));
    // A "%" with nothing after it is invalid, so "fe80::1%" matches no entry.
    if (zone->empty()) return {};
    host = host.substr(0, pct);
  }
  std::string text(host);
  std::array<std::uint8_t, 16> b{};
  if (zone->empty() && inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    return net::IPAddress(std::span<const std::uint8_t>(b.data(), 4));
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    return net::IPAddress(b);  // a mapped address comes back as IPv4
  }
  return {};
}

}  // namespace

void PublishSkippedDNSServers(std::vector<SkippedDNSServer> list) {
  std::shared_ptr<const List> next;
  if (!list.empty()) next = std::make_shared<const List>(std::move(list));
  Published().store(std::move(next));
}

bool IsSkippedDNSServer(std::string_view address) {
  // This reference keeps the snapshot alive during the scan, even if a new list is published
  // meanwhile.
  std::shared_ptr<const List> list = Published().load();
  if (!list) return false;
  std::string_view host, port;
  if (net::SplitHostPort(address, &host, &port)) return false;
  if (!net::PortFromString(port).ok()) return false;
  std::string zone;
  net::Address ip = ParseIP(host, &zone);
  if (ip.IsNone()) return false;
  for (const SkippedDNSServer& s : *list) {
    // Zones must be equal too: "[fe80::1%eth0]:53" doesn't match an entry for fe80::1 with an
    // empty zone.
    if (s.ip == ip && s.zone == zone) return true;
  }
  return false;
}

}  // namespace korrin::transport::internet
