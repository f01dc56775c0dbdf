#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strmatcher/byte_set.h"
#include "common/strmatcher/regex_syntax.h"

namespace korrin::common::strmatcher {

// Bytes allowed at each distance from the end of a matching input: tail[d] at
// distance d, rest beyond tail (absent: any byte, and only the last |tail|
// bytes are checked). An empty tail without rest allows every input.
struct TailGuard {
  std::vector<ByteSet> tail;
  std::optional<ByteSet> rest;

  bool MayMatch(std::string_view input) const;
};

// Above this many walk steps the guard is given up; the expression still
// matches, only without the guard.
inline constexpr unsigned kTailGuardMaxSteps = 100000;

// Literal strings that every match contains, longest first (ties keep tree
// order). Case-folded literals contribute nothing.
std::vector<std::string> RequiredLiterals(const RegexNode& root);

// Walks the tree from the right to find which bytes a match can end with.
TailGuard BuildTailGuard(const RegexNode& root);

}  // namespace korrin::common::strmatcher
