#pragma once

// Brute-force reference prefixes and seeded random rule sets for the IP set
// and matcher tests.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/geodata/geodat.pb.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_set.h"

namespace korrin::common::geodata::testing {

template <class T>
struct RefPrefix {
  T net;  // host bits may be set: they must be ignored
  int len;
};

template <class T>
T Network(T a, int len) {
  constexpr int bits = AddrBits<T>::value;
  if (len == 0) return 0;
  return static_cast<T>(a & ~((T{1} << (bits - len)) - 1));
}

template <class T>
T LastOf(T a, int len) {
  constexpr int bits = AddrBits<T>::value;
  if (len == 0) return static_cast<T>(~T{0});
  return static_cast<T>(Network(a, len) | ((T{1} << (bits - len)) - 1));
}

template <class T>
bool RefContains(const std::vector<RefPrefix<T>>& rules, T a) {
  for (const auto& r : rules) {
    if (Network(a, r.len) == Network(r.net, r.len)) return true;
  }
  return false;
}

inline std::uint32_t Load32(const std::string& b) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 8) | static_cast<std::uint8_t>(b[3]);
}

inline IP BytesOf(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}
inline IP BytesOf(uint128 a) {
  IP out(16);
  for (int i = 15; i >= 0; --i, a >>= 8) out[i] = static_cast<std::uint8_t>(a);
  return out;
}
// ::ffff:a.b.c.d
inline IP MappedBytesOf(std::uint32_t a) {
  IP out(10, 0);
  out.push_back(0xFF);
  out.push_back(0xFF);
  IP v4 = BytesOf(a);
  out.insert(out.end(), v4.begin(), v4.end());
  return out;
}

// An order of IP lists for comparing them as multisets. (std::sort with the
// vectors' own operator< trips a GCC 12 -O3 false positive, stringop-overread.)
inline bool IPLess(const IP& a, const IP& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

template <class T>
CIDR ToCIDR(const RefPrefix<T>& r) {
  IP b = BytesOf(r.net);
  CIDR c;
  c.set_ip(std::string(b.begin(), b.end()));
  c.set_prefix(static_cast<std::uint32_t>(r.len));
  return c;
}

template <class T>
const AddrSet<T>& FamilyOf(const IPSet& s) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return s.ipv4;
  } else {
    return s.ipv6;
  }
}
template <class T>
std::uint8_t MaxOf(const IPSet& s) {
  return std::is_same_v<T, std::uint32_t> ? s.max4 : s.max6;
}

template <class T>
std::string Hex(T a) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = AddrBits<T>::value / 4 - 1; i >= 0; --i)
    s.push_back(digits[static_cast<int>((a >> (4 * i)) & 15)]);
  return s;
}

// Random rule sets that overlap, nest, touch and merge: most prefixes sit in
// a few clusters, some are siblings, copies or parts of earlier ones.
template <class T>
class RuleGen {
 public:
  static constexpr int kBits = AddrBits<T>::value;
  explicit RuleGen(std::mt19937_64& rng) : rng_(rng) {
    int n = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) clusters_.push_back(Random());
  }

  std::size_t RuleCount() {
    auto r = rng_() % 100;
    if (r < 70) return 1 + rng_() % 64;
    if (r < 95) return 65 + rng_() % 336;
    return 401 + rng_() % 1100;
  }

  // Lengths short enough that random members often fall in a group (/24 or
  // /64) when grouped is set.
  std::vector<RefPrefix<T>> Rules(std::size_t n, bool grouped = false) {
    std::vector<RefPrefix<T>> out;
    while (out.size() < n) {
      auto kind = rng_() % 100;
      if (!out.empty() && kind < 10) {  // the sibling of an earlier prefix
        auto p = out[rng_() % out.size()];
        if (p.len > 0) out.push_back({static_cast<T>(p.net ^ (T{1} << (kBits - p.len))), p.len});
        continue;
      }
      if (!out.empty() && kind < 15) {  // a copy
        out.push_back(out[rng_() % out.size()]);
        continue;
      }
      if (!out.empty() && kind < 22) {  // a part of an earlier one
        auto p = out[rng_() % out.size()];
        int len = std::min(kBits, p.len + 1 + static_cast<int>(rng_() % 8));
        if (grouped) len = std::min(len, MaxGrouped());
        out.push_back({static_cast<T>(p.net | (Random() & ~MaskOf(p.len))), len});
        continue;
      }
      out.push_back({Address(), Length(grouped)});
    }
    return out;
  }

  // Boundary addresses of every rule, members of the clusters, and anything.
  std::vector<T> Queries(const std::vector<RefPrefix<T>>& rules) {
    std::vector<T> q;
    for (const auto& r : rules) {
      T first = Network(r.net, r.len), last = LastOf(r.net, r.len);
      q.insert(q.end(), {static_cast<T>(first - 1), first, last, static_cast<T>(last + 1)});
    }
    for (int i = 0; i < 64; ++i) q.push_back(i % 2 ? Address() : Random());
    return q;
  }

  T Address() {
    if (rng_() % 10 < 7) {
      int low = kBits == 32 ? 12 : 40;
      return static_cast<T>(clusters_[rng_() % clusters_.size()] ^
                            (Random() & ((T{1} << low) - 1)));
    }
    return Random();
  }

  T Random() {
    if constexpr (kBits == 32) {
      return static_cast<std::uint32_t>(rng_());
    } else {
      return (static_cast<uint128>(rng_()) << 64) | rng_();
    }
  }

 private:
  static T MaskOf(int len) {
    return len == 0 ? T{0} : static_cast<T>(~((T{1} << (kBits - len)) - 1));
  }
  static int MaxGrouped() { return kBits == 32 ? 24 : 64; }
  int Length(bool grouped) {
    int top = grouped ? MaxGrouped() : kBits;
    int low = kBits == 32 ? 8 : 16;
    if (rng_() % 50 == 0) return static_cast<int>(rng_() % low);
    return low + static_cast<int>(rng_() % static_cast<std::uint64_t>(top - low + 1));
  }

  std::mt19937_64& rng_;
  std::vector<T> clusters_;
};

}  // namespace korrin::common::geodata::testing
