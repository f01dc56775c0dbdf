#pragma once

// Collects the fragments of IPv4 and IPv6 datagrams. Memory and patience are
// bounded: at most kMaxReassemblies datagrams at once (the one whose first
// fragment is oldest makes room), none accepts fragments more than
// kReassemblyTimeout after its first, none longer than an IP datagram can be.
// Overlaps are never resolved by choosing a copy: the datagram is abandoned.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "platform/sync/sync.h"
#include "proxy/tun/packet.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kMaxReassemblies = 64;
inline constexpr common::clock::Duration kReassemblyTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxIPv4PayloadEnd = 65515;
inline constexpr std::size_t kMaxIPv6PayloadEnd = 65535;

// What became of a fragment: kept for its datagram, completed it, or dropped
// (refused, a duplicate, or its datagram abandoned).
enum class Reassembled { held, complete, dropped };

class Reassembly {
 public:
  explicit Reassembly(common::clock::Clock& clk) : clock_(clk) {}

  // frag is a parsed fragment whose payload holds all its bytes. When its
  // datagram is complete, sets *whole to the fragment's
  // record with the reassembled payload (kept in *storage) and no header.
  // Otherwise the table has copied what it needs.
  Reassembled Add(const Packet& frag, Packet* whole, std::vector<std::uint8_t>* storage);

  std::size_t size();

 private:
  struct Key {
    IP src, dst;
    std::uint8_t proto;
    std::uint32_t id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::vector<std::uint8_t> data;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // [start, end), sorted, apart
    std::size_t size = 0;
    bool known = false;
    common::clock::TimePoint since;
  };

  void EvictOldestLocked() REQUIRES(mu_);

  common::clock::Clock& clock_;
  tivane::platform::sync::Mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> packets_ GUARDED_BY(mu_);
};

}  // namespace korrin::proxy::tun
