#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/base/result.h"

namespace korrin::common::geodata {

using uint128 = unsigned __int128;

// Prefixes one family's builder accepts; past this the build fails.
inline constexpr std::size_t kMaxSetPrefixes = std::size_t{1} << 24;

template <class T>
struct AddrBits;
template <>
struct AddrBits<std::uint32_t> {
  static constexpr int value = 32;
};
template <>
struct AddrBits<uint128> {
  static constexpr int value = 128;
};

// An immutable set of addresses of one family: sorted, disjoint and
// non-adjacent ranges, with a bucket index over the bits below the ranges'
// common prefix so that a lookup touches a few entries only.
template <class T>
class AddrSet {
 public:
  static constexpr int kBits = AddrBits<T>::value;

  AddrSet() = default;

  bool Contains(T a) const;
  bool Empty() const { return starts_.empty(); }
  std::size_t RangeCount() const { return starts_.size(); }
  // The minimal list of prefixes that covers exactly this set, as
  // (network, length) in address order.
  std::vector<std::pair<T, int>> Prefixes() const;
  // The longest length among Prefixes(); -1 for the empty set.
  int MaxPrefixLength() const { return max_len_; }

 private:
  template <class U>
  friend class AddrSetBuilder;
  void BuildIndex();
  std::size_t Bucket(T a) const;

  std::vector<T> starts_;
  std::vector<T> ends_;
  std::vector<std::uint32_t> index_;  // index_[k]: ranges whose start lies in buckets before k
  T lo_ = 0, hi_ = 0;                 // the set's bounds
  int shift_in_ = 0;                  // common prefix bits, shifted out before bucketing
  int index_bits_ = 0;                // 0: plain binary search
  int max_len_ = -1;
};

// Collects prefixes of one family and merges them into an AddrSet.
template <class T>
class AddrSetBuilder {
 public:
  explicit AddrSetBuilder(std::size_t limit = kMaxSetPrefixes) : limit_(limit) {}
  // Bits of addr below the length are ignored; length <= kBits.
  void Add(T addr, int length);
  // Fails when more prefixes were added than the limit.
  Result<AddrSet<T>> Build();

 private:
  std::size_t limit_;
  std::size_t dropped_ = 0;
  std::vector<std::pair<T, T>> ranges_;
};

using AddrSet4 = AddrSet<std::uint32_t>;
using AddrSet6 = AddrSet<uint128>;

extern template class AddrSet<std::uint32_t>;
extern template class AddrSet<uint128>;
extern template class AddrSetBuilder<std::uint32_t>;
extern template class AddrSetBuilder<uint128>;

}  // namespace korrin::common::geodata
