#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "common/geodata/ip_set.h"

namespace korrin::common::geodata {

// Numbers the /24 and /64 groups met in one query, in order of first
// appearance. Lists as short as DNS answers search a small inline array;
// longer ones a hash map sized for the list.
class PrefixIndex {
 public:
  static constexpr std::size_t kInline = 16;

  explicit PrefixIndex(std::size_t list_size) : hashed_(list_size > kInline) {
    if (hashed_) map_.reserve(list_size);
  }

  // The group's number, and whether the group is new.
  std::pair<std::uint32_t, bool> Insert(const PrefixKey& k) {
    if (hashed_) {
      auto [it, fresh] = map_.try_emplace(k, static_cast<std::uint32_t>(map_.size()));
      return {it->second, fresh};
    }
    for (std::uint32_t i = 0; i < n_; ++i) {
      if (keys_[i] == k) return {i, false};
    }
    if (n_ == kInline) {  // more groups than the list size said: move to the map
      hashed_ = true;
      for (std::uint32_t i = 0; i < n_; ++i) map_.emplace(keys_[i], i);
      return Insert(k);
    }
    keys_[n_] = k;
    return {n_++, true};
  }

 private:
  bool hashed_;
  std::uint32_t n_ = 0;
  std::array<PrefixKey, kInline> keys_{};
  std::unordered_map<PrefixKey, std::uint32_t, PrefixKeyHash> map_;
};

}  // namespace korrin::common::geodata
