/*
 * Merges address prefixes into sorted, disjoint ranges and tests membership by a binary search
 * that a bucket index narrows. Add turns a prefix into a closed range; Build sorts and merges
 * these, finds the longest resulting prefix and indexes the starts last, since the index is
 * derived from the finished ranges. Prefixes goes the other way and splits the ranges into aligned
 * blocks.
 */
#include "common/geodata/addr_set.h"

#include <algorithm>

#include "common/errors/errors.h"

namespace korrin::common::geodata {
namespace {

template <class T>
constexpr T AllOnes() {
  return ~T{0};
}

// Leading and trailing zero counts that also serve 128-bit values.
int LeadingZeros(std::uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }
int LeadingZeros(uint128 v) {
  auto hi = static_cast<std::uint64_t>(v >> 64), lo = static_cast<std::uint64_t>(v);
  if (hi) return __builtin_clzll(hi);
  return lo ? 64 + __builtin_clzll(lo) : 128;
}
int TrailingZeros(std::uint32_t v) { return v == 0 ? 32 : __builtin_ctz(v); }
int TrailingZeros(uint128 v) {
  auto hi = static_cast<std::uint64_t>(v >> 64), lo = static_cast<std::uint64_t>(v);
  if (lo) return __builtin_ctzll(lo);
  return hi ? 64 + __builtin_ctzll(hi) : 128;
}

// The host mask of a prefix length (its low bits).
template <class T>
T HostMask(int length) {
  constexpr int bits = AddrBits<T>::value;
  // Length 0 stands apart because shifting a T by its full width is undefined; length 24 of 32
  // gives (1 << 8) - 1 = 255.
  return length == 0 ? AllOnes<T>() : (T{1} << (bits - length)) - 1;
}

// Walks the minimal prefixes of [s, e]: at each step the largest aligned
// block that starts at s and stays inside the range.
template <class T, class F>
void ForEachPrefix(T s, T e, F&& f) {
  constexpr int bits = AddrBits<T>::value;
  for (;;) {
    int host = TrailingZeros(s);  // alignment of s
    T span = e - s;               // block size - 1 must not exceed this
    // The exponent of the largest power of two not above span + 1, which would wrap to 0 for the
    // full range. The range 5 to 12 comes out as 5/32, 6/31, 8/30, 12/32: at 8 the alignment
    // allows 3 host bits, but span 4 allows only 2.
    int fit = span == AllOnes<T>() ? bits : bits - LeadingZeros(static_cast<T>(span + 1)) - 1;
    host = std::min(host, fit);
    f(s, bits - host);
    T last = s + HostMask<T>(bits - host);
    // Tested before stepping on, because last + 1 wraps to 0 when e is the highest address.
    if (last == e) return;
    s = last + 1;
  }
}

}  // namespace

template <class T>
std::size_t AddrSet<T>::Bucket(T a) const {
  return static_cast<std::size_t>(static_cast<T>(a << shift_in_) >> (kBits - index_bits_));
}

template <class T>
bool AddrSet<T>::Contains(T a) const {
  // Past this check lo_ <= a holds, so at least one start lies at or before a and the - 1 below
  // cannot underflow.
  if (starts_.empty() || a < lo_ || a > hi_) return false;
  const T* base = starts_.data();
  const T *first = base, *last = base + starts_.size();
  if (index_bits_ > 0) {
    std::size_t k = Bucket(a);
    first = base + index_[k];
    last = base + index_[k + 1];
  }
  // The candidate is the last range that starts at or before a; it may have
  // started in an earlier bucket.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(first, last, a) - base) - 1;
  return a <= ends_[i];
}

template <class T>
void AddrSet<T>::BuildIndex() {
  constexpr std::size_t kMinIndexed = 16;
  constexpr int kMaxIndexBits = 20;
  std::size_t n = starts_.size();
  lo_ = starts_.front();
  hi_ = ends_.back();
  shift_in_ = LeadingZeros(static_cast<T>(lo_ ^ hi_));
  int free_bits = kBits - shift_in_;
  // A set of one address has no free bits; leaving index_bits_ at 0 keeps Bucket, whose shifts
  // would then reach the full width, from being called.
  if (n < kMinIndexed || free_bits == 0) return;
  int want = 1;
  while ((std::size_t{1} << want) < n && want < kMaxIndexBits) ++want;
  // With 1000 ranges want is 10, so 11 bits and 2048 buckets, unless fewer bits are free.
  index_bits_ = std::min({want + 1, kMaxIndexBits, free_bits});
  std::size_t buckets = std::size_t{1} << index_bits_;
  index_.assign(buckets + 1, 0);
  // Counting one slot up lets the running sum leave in index_[k] the starts before bucket k, and
  // in the last slot all of them.
  for (T s : starts_) ++index_[Bucket(s) + 1];
  for (std::size_t k = 1; k <= buckets; ++k) index_[k] += index_[k - 1];
}

template <class T>
std::vector<std::pair<T, int>> AddrSet<T>::Prefixes() const {
  std::vector<std::pair<T, int>> out;
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    ForEachPrefix(starts_[i], ends_[i], [&](T net, int len) { out.emplace_back(net, len); });
  }
  return out;
}

template <class T>
void AddrSetBuilder<T>::Add(T addr, int length) {
  if (ranges_.size() >= limit_) {
    ++dropped_;
    return;
  }
  T host = HostMask<T>(length);
  T start = addr & ~host;
  ranges_.emplace_back(start, start | host);
}

template <class T>
Result<AddrSet<T>> AddrSetBuilder<T>::Build() {
  if (dropped_ > 0) {
    return error(errors::New("more than ", limit_, " prefixes (", dropped_, " over)"));
  }
  std::sort(ranges_.begin(), ranges_.end());
  AddrSet<T> set;
  for (const auto& [s, e] : ranges_) {
    // Overlapping or adjacent ranges become one.
    if (!set.ends_.empty() && (set.ends_.back() == AllOnes<T>() || s <= set.ends_.back() + 1)) {
      set.ends_.back() = std::max(set.ends_.back(), e);
      continue;
    }
    set.starts_.push_back(s);
    set.ends_.push_back(e);
  }
  ranges_.clear();
  ranges_.shrink_to_fit();
  set.starts_.shrink_to_fit();
  set.ends_.shrink_to_fit();
  if (set.starts_.empty()) return set;
  for (std::size_t i = 0; i < set.starts_.size(); ++i) {
    ForEachPrefix(set.starts_[i], set.ends_[i],
                  [&](T, int len) { set.max_len_ = std::max(set.max_len_, len); });
  }
  set.BuildIndex();
  return set;
}

template class AddrSet<std::uint32_t>;
template class AddrSet<uint128>;
template class AddrSetBuilder<std::uint32_t>;
template class AddrSetBuilder<uint128>;

}  // namespace korrin::common::geodata
