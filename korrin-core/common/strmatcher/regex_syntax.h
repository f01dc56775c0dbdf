#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strmatcher/byte_set.h"

namespace korrin::common::strmatcher {

// The parse tree that the regular-expression pre-filter walks. Character
// classes are already reduced to the bytes they allow (code points clamped to
// 127), which is all the pre-filter needs.
enum class RegexOp {
  NoMatch,
  EmptyMatch,
  Literal,
  CharClass,
  AnyChar,
  BeginText,
  EndText,
  BeginLine,
  EndLine,
  WordBoundary,
  NoWordBoundary,
  Capture,
  Star,
  Plus,
  Quest,
  Repeat,
  Concat,
  Alternate,
};

struct RegexNode {
  RegexOp op = RegexOp::EmptyMatch;
  bool fold = false;      // Literal: matched case-insensitively
  std::u32string runes;   // Literal
  ByteSet set;            // CharClass
  int min = 0, max = -1;  // Repeat; max -1 means unbounded
  std::vector<RegexNode> subs;
};

// Parses an expression that RE2 has already accepted. Returns nothing for
// syntax this parser does not know; the caller then runs without a pre-filter,
// which is always correct.
std::optional<RegexNode> ParseRegex(std::string_view expr);

}  // namespace korrin::common::strmatcher
