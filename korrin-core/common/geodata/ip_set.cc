/*
 * Turns CIDR records into immutable IPv4 and IPv6 address sets, and raw IP bytes into the integers
 * and group keys that go with them. createFrom is the common path: a walker feeds it records, it
 * splits them by address length over two builders, then builds both sets and notes their longest
 * prefixes. The factory supplies the walkers, one over literal CIDRs and one over geo IP lists
 * loaded by file and code. Only the geo IP path uses the weak cache, which the factory's mutex
 * guards.
 */
#include "common/geodata/ip_set.h"

#include <algorithm>
#include <cstring>

#include "common/errors/errors.h"
#include "common/geodata/geodat_loader.h"
#include "common/net/address.h"

namespace korrin::common::geodata {
namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::uint32_t Load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
uint128 Load128(const std::uint8_t* p) {
  uint128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | p[i];
  return v;
}
// The size test comes first so that memcmp never reads past a shorter span.
bool Mapped(std::span<const std::uint8_t> ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0;
}

// A longest prefix of 0 must not be stored as 0, which would fall under the grouping thresholds. A
// negative length means the set has no prefixes.
std::uint8_t MaxOf(int longest) {
  if (longest < 0) return kNoPrefix;
  if (longest == 0) return kWholeSpace;
  return static_cast<std::uint8_t>(longest);
}

// Address text for log lines, without the brackets of the IPv6 form.
std::string AddrText(const std::string& bytes) {
  auto a =
      net::IPAddress(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string s = a.String();
  if (s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::optional<IPValue> ConvertIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return IPValue{true, Load32(ip.data()), 0};
  if (Mapped(ip)) return IPValue{true, Load32(ip.data() + 12), 0};
  if (ip.size() == 16) return IPValue{false, 0, Load128(ip.data())};
  return std::nullopt;
}

std::optional<PrefixKey> KeyOf(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return PrefixKey{4, Load32(ip.data()) >> 8};
  if (Mapped(ip)) return PrefixKey{4, Load32(ip.data() + 12) >> 8};
  if (ip.size() == 16) {
    std::uint64_t hi = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | ip[i];
    return PrefixKey{6, hi};
  }
  return std::nullopt;
}

Result<std::shared_ptr<const IPSet>> createFrom(const CIDRWalker& walk) {
  auto set = utils::MakeCacheable<IPSet>();
  {
    // The enclosing block ends the builders' lifetime before the set is finished.
    AddrSetBuilder<std::uint32_t> b4;
    AddrSetBuilder<uint128> b6;
    error err = walk([&](const CIDR& c) {
      const std::string& ip = c.ip();
      const auto* p = reinterpret_cast<const std::uint8_t*>(ip.data());
      if (ip.size() != 4 && ip.size() != 16) {
        errors::LogError(Context(), "ignore invalid IP byte slice: ",
                         std::vector<std::uint8_t>(p, p + ip.size()));
        return;
      }
      std::uint32_t max = ip.size() == 4 ? 32 : 128;
      if (c.prefix() > max) {
        errors::LogError(Context(), "ignore created invalid prefix from addr ", AddrText(ip),
                         " and length ", c.prefix());
        return;
      }
      // A mapped address stays in the IPv6 builder as written.
      if (ip.size() == 4) {
        b4.Add(Load32(p), static_cast<int>(c.prefix()));
      } else {
        b6.Add(Load128(p), static_cast<int>(c.prefix()));
      }
    });
    if (err) return err;
    auto s4 = b4.Build();
    if (!s4.ok()) return error(errors::New("failed to build IPv4 set")->Base(s4.err()));
    auto s6 = b6.Build();
    if (!s6.ok()) return error(errors::New("failed to build IPv6 set")->Base(s6.err()));
    set->ipv4 = std::move(s4).value();
    set->ipv6 = std::move(s6).value();
  }
  set->max4 = MaxOf(set->ipv4.MaxPrefixLength());
  set->max6 = MaxOf(set->ipv6.MaxPrefixLength());
  return std::shared_ptr<const IPSet>(std::move(set));
}

Result<std::shared_ptr<const IPSet>> IPSetFactory::CreateFromCIDRs(
    const std::vector<const CIDR*>& cidrs) {
  return createFrom([&](const std::function<void(const CIDR&)>& add) -> error {
    for (const CIDR* c : cidrs) add(*c);
    return nullptr;
  });
}

std::string buildGeoIPRulesKey(const std::vector<const GeoIPRule*>& rules) {
  std::vector<const GeoIPRule*> sorted = rules;
  std::sort(sorted.begin(), sorted.end(), [](const GeoIPRule* a, const GeoIPRule* b) {
    return std::tie(a->file(), a->code()) < std::tie(b->file(), b->code());
  });
  std::string key;
  key.reserve(20 * sorted.size());
  const GeoIPRule* prev = nullptr;
  for (const GeoIPRule* r : sorted) {
    // Sorting has put equal pairs side by side, so comparing with the previous rule is enough:
    // b:CN, a:US, a:US gives "a:US,b:CN,".
    if (prev && prev->file() == r->file() && prev->code() == r->code()) continue;
    prev = r;
    key += r->file();
    key += ':';
    key += r->code();
    key += ',';
  }
  return key;
}

Result<std::shared_ptr<const IPSet>> IPSetFactory::GetOrCreateFromGeoIPRules(
    const std::vector<const GeoIPRule*>& rules) {
  std::string key = buildGeoIPRulesKey(rules);
  // Held through loading and building, so a second caller with the same key waits and can then
  // find the first one's set instead of loading the lists again. Callers with other keys wait too.
  tivane::platform::sync::MutexLock lock(mu_);
  if (auto [set, found] = shared_.Load(key); found) {
    errors::LogDebug(Context(), "geodata geoip matcher cache HIT ", key);
    return set;
  }
  errors::LogDebug(Context(), "geodata geoip matcher cache MISS ", key);
  auto set = createFrom([&](const std::function<void(const CIDR&)>& add) -> error {
    for (const GeoIPRule* r : rules) {
      auto cidrs = loadIP(r->file(), r->code());
      if (!cidrs.ok()) return cidrs.err();
      for (CIDR& c : *cidrs) {
        add(c);
        CIDR().Swap(&c);  // release each record once it is in the builder
      }
    }
    return nullptr;
  });
  if (!set.ok()) return set.err();
  // Reached only after success, so a failed load stores nothing and the next call tries again.
  shared_.Store(key, *set);
  return set;
}

}  // namespace korrin::common::geodata
