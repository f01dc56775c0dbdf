/*
 * Runs an input against a list of matchers and reports the values stored with them. Match visits
 * the whole list, while MatchAny stops at the first hit.
 */
#include "common/strmatcher/simple_group.h"

namespace korrin::common::strmatcher {

void SimpleMatcherGroup::AddMatcher(MatcherPtr matcher, std::uint32_t value) {
  if (matcher) matchers_.push_back({std::move(matcher), value});
}

std::vector<std::uint32_t> SimpleMatcherGroup::Match(std::string_view input) const {
  std::vector<std::uint32_t> out;
  for (const auto& e : matchers_) {
    if (e.matcher->Match(input)) out.push_back(e.value);
  }
  return out;
}

bool SimpleMatcherGroup::MatchAny(std::string_view input) const {
  for (const auto& e : matchers_) {
    if (e.matcher->Match(input)) return true;
  }
  return false;
}

std::vector<std::uint32_t> CompositeMatchesReverse(
    std::span<const std::span<const std::uint32_t>> lists) {
  // Summed first so that the result is allocated once.
  std::size_t total = 0;
  for (auto l : lists) total += l.size();
  std::vector<std::uint32_t> out;
  out.reserve(total);
  // Lists {1,2} and {3} give 3, 1, 2: order within a list stays.
  for (auto it = lists.rbegin(); it != lists.rend(); ++it)
    out.insert(out.end(), it->begin(), it->end());
  return out;
}

}  // namespace korrin::common::strmatcher
