#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/strmatcher/matchers.h"

namespace korrin::common::strmatcher {

// Matchers tried one by one; the group for regular expressions.
// Fill, then match; matching is const and safe from many threads.
class SimpleMatcherGroup {
 public:
  // A null matcher is ignored.
  void AddMatcher(MatcherPtr matcher, std::uint32_t value);
  // The values of every matcher that matches, in insertion order.
  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;
  std::size_t Size() const { return matchers_.size(); }

 private:
  struct Entry {
    MatcherPtr matcher;
    std::uint32_t value;
  };
  std::vector<Entry> matchers_;
};

// The lists concatenated from the last to the first.
std::vector<std::uint32_t> CompositeMatchesReverse(
    std::span<const std::span<const std::uint32_t>> lists);

}  // namespace korrin::common::strmatcher
