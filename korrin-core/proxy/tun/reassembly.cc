/*
 * Rebuilds datagrams from fragments that may arrive in any order. Add files each fragment under
 * its addresses, protocol and identification, copies its bytes to their offset and merges its
 * range into a sorted list; a single range from 0 to the known size completes the datagram. The
 * table is changed only with mu_ held.
 */
#include "proxy/tun/reassembly.h"

#include <algorithm>
#include <cstring>

namespace korrin::proxy::tun {

std::size_t Reassembly::KeyHash::operator()(const Key& k) const {
  IPHash h;
  return h(k.src) * 31 ^ h(k.dst) ^ (std::size_t{k.id} << 8 | k.proto);
}

std::size_t Reassembly::size() {
  tivane::platform::sync::MutexLock lk(mu_);
  return packets_.size();
}

void Reassembly::EvictOldestLocked() {
  auto oldest = packets_.begin();
  for (auto it = packets_.begin(); it != packets_.end(); ++it)
    if (it->second.since < oldest->second.since) oldest = it;
  if (oldest != packets_.end()) packets_.erase(oldest);
}

Reassembled Reassembly::Add(const Packet& frag, Packet* whole, std::vector<std::uint8_t>* storage) {
  const std::size_t offset = frag.offset;
  const std::size_t len = frag.payload.size();
  const std::size_t end = offset + len;
  // A fragment with more to follow must end on a multiple of 8, since the next offset could not
  // name any other place.
  if (len == 0 || end > (frag.src.v4 ? kMaxIPv4PayloadEnd : kMaxIPv6PayloadEnd) ||
      (frag.more && len % 8 != 0))
    return Reassembled::dropped;
  const auto now = clock_.Now();
  const Key key{frag.src, frag.dst, frag.proto, frag.id};
  tivane::platform::sync::MutexLock lk(mu_);
  auto it = packets_.find(key);
  // An expired entry is replaced under its own key, so the table does not grow and nothing needs
  // to be evicted.
  if (it == packets_.end() || now - it->second.since > kReassemblyTimeout) {
    if (it == packets_.end() && packets_.size() >= kMaxReassemblies) EvictOldestLocked();
    Entry fresh;
    fresh.since = now;
    it = packets_.insert_or_assign(key, std::move(fresh)).first;
  }
  Entry& e = it->second;
  for (const auto& [s, t] : e.parts) {
    if (s <= offset && end <= t) return Reassembled::dropped;  // a duplicate
    // A partial overlap, such as [8, 24) against a held [0, 16), discards the whole entry.
    if (offset < t && s < end) {
      packets_.erase(it);
      return Reassembled::dropped;
    }
  }
  if (e.known && end > e.size) {
    packets_.erase(it);
    return Reassembled::dropped;
  }
  if (!frag.more) {
    // data reaches to the furthest end seen so far, so a last fragment that ends before it
    // contradicts an earlier one.
    if (end < e.data.size()) {
      packets_.erase(it);
      return Reassembled::dropped;
    }
    e.size = end;
    e.known = true;
  }
  if (e.data.size() < end) e.data.resize(end);
  std::memcpy(e.data.data() + offset, frag.payload.data(), len);
  // Merge [offset, end) with the ranges it touches.
  auto first = std::find_if(e.parts.begin(), e.parts.end(),
                            [&](const auto& r) { return r.second >= offset; });
  std::size_t lo = offset, hi = end;
  auto last = first;
  while (last != e.parts.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  first = e.parts.erase(first, last);
  e.parts.insert(first, {lo, hi});
  if (!e.known || e.parts.size() != 1 || e.parts[0].first != 0 || e.parts[0].second != e.size)
    return Reassembled::held;
  *storage = std::move(e.data);
  storage->resize(e.size);
  packets_.erase(it);
  *whole = frag;
  // The payload is a view into *storage, so it lasts only until the caller changes that vector.
  whole->payload = std::span(*storage);
  whole->header = {};
  whole->fragment = false;
  whole->more = false;
  whole->offset = 0;
  whole->missing = 0;
  return Reassembled::complete;
}

}  // namespace korrin::proxy::tun
