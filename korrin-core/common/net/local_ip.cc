/*
 * Answers whether an IP belongs to this machine, from a cached list of interface addresses.
 * IsLocal takes a snapshot of the entry, replaces it through the lister when it is missing or
 * older than kMaxAge, then compares addresses in 16-byte form. Entries are const once published,
 * so a reader can go on using its snapshot while another thread swaps in a new one.
 */
#include "common/net/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "common/errors/errors.h"

namespace korrin::common::net {

namespace {

// Copies the bytes, so the results outlive freeifaddrs.
std::vector<std::uint8_t> Bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}

// The 16-byte form, IPv4 as IPv4-mapped; nothing for other lengths.
std::optional<std::array<std::uint8_t, 16>> To16(std::span<const std::uint8_t> ip) {
  std::array<std::uint8_t, 16> out{};
  if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  } else if (ip.size() == 4) {
    out[10] = out[11] = 0xff;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::vector<IPNet>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SystemError("getifaddrs", errno);
  std::vector<IPNet> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface with a null address.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The netmask may be null too; an all-zero mask of the same length then stands in.
      const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      out.push_back(
          {Bytes(&a->sin_addr, 4), m ? Bytes(&m->sin_addr, 4) : std::vector<std::uint8_t>(4)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
      out.push_back(
          {Bytes(&a->sin6_addr, 16), m ? Bytes(&m->sin6_addr, 16) : std::vector<std::uint8_t>(16)});
    }
  }
  freeifaddrs(list);
  return out;
}

LocalIPCache::LocalIPCache(clock::Clock& clk, InterfaceLister lister)
    : clock_(clk), lister_(std::move(lister)) {}

std::shared_ptr<const LocalIPCache::LocalIPCacheEntry> LocalIPCache::Current() {
  tivane::platform::sync::MutexLock lock(entry_mu_);
  return entry_;
}

Result<bool> LocalIPCache::IsLocal(std::span<const std::uint8_t> ip) {
  std::shared_ptr<const LocalIPCacheEntry> e = Current();
  clock::TimePoint now = clock_.Now();
  // Threads that find the entry stale together each call the lister, and the last store stays.
  if (!e || now - e->lastUpdate > kMaxAge) {
    Result<std::vector<IPNet>> addrs = lister_();
    // The old entry is kept but not used as a fallback; the next call tries the lister again.
    if (!addrs.ok()) return addrs.err();
    auto fresh =
        std::make_shared<const LocalIPCacheEntry>(LocalIPCacheEntry{std::move(*addrs), now});
    {
      // Held only for the swap, so a slow lister does not block other readers.
      tivane::platform::sync::MutexLock lock(entry_mu_);
      entry_ = fresh;
    }
    e = std::move(fresh);
  }
  auto want = To16(ip);
  // A length other than 4 or 16 is not local, rather than an error.
  if (!want) return false;
  for (const IPNet& n : e->addrs) {
    if (To16(n.ip) == want) return true;
  }
  return false;
}

Result<bool> IsLocal(std::span<const std::uint8_t> ip) {
  // One cache for the whole process, built on the first call.
  static LocalIPCache cache;
  return cache.IsLocal(ip);
}

const error& ErrSourceNotLocal() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(errors::New("the source address is not from local machine."));
  return *e;
}

}  // namespace korrin::common::net
