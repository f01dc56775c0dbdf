#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/error_value.h"
#include "common/strmatcher/ac_automaton.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/mph_group.h"
#include "common/strmatcher/simple_group.h"

namespace korrin::common::strmatcher {

// The compiled form of a domain rule list: exact and domain patterns in the
// minimal-perfect-hash group, keywords in the automaton, regular expressions
// tried one by one. Match reports the hash group's values, then the keyword
// values, then the regular expressions' values. Each part exists only once a
// pattern of its kind was added.
//
// Add, Build once, then match from any number of threads.
class MphValueMatcher {
 public:
  // Dispatches on the matcher's concrete class; a null matcher or one of
  // another class is ignored.
  void Add(const MatcherPtr& matcher, std::uint32_t value);
  // Builds the hash group first and returns its error; then the automaton.
  error Build();

  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;

 private:
  std::unique_ptr<MphMatcherGroup> mph_;
  std::unique_ptr<ACAutomatonMatcherGroup> ac_;
  std::unique_ptr<SimpleMatcherGroup> regex_;
};

std::shared_ptr<MphValueMatcher> NewMphValueMatcher();

}  // namespace korrin::common::strmatcher
