#pragma once

// Character classes as the regular-expression pre-filter sees them.

#include <bitset>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strmatcher/byte_set.h"

namespace korrin::common::strmatcher {

// A character class as the pre-filter sees it: exact ASCII membership, exact
// non-ASCII ranges where they are known, and a flag for Unicode tables whose
// non-ASCII part is not tracked (treated as "some non-ASCII").
class CharClass {
 public:
  void AddRange(char32_t lo, char32_t hi);
  void Merge(const CharClass& o) {
    ascii_ |= o.ascii_;
    high_.insert(high_.end(), o.high_.begin(), o.high_.end());
    unknown_ = unknown_ || o.unknown_;
  }
  void SetASCII(std::bitset<128> bits) { ascii_ |= bits; }
  void SetUnknown() { unknown_ = true; }

  // Adds the case-fold counterparts that change what the pre-filter sees: the
  // other case of ASCII letters, and the two non-ASCII letters that fold to
  // ASCII. Other non-ASCII folds all clamp to 127 and are left out.
  void FoldClosure();
  // The complement over all code points; an untracked part stays untracked.
  void Negate();
  bool Empty() const { return ascii_.none() && high_.empty() && !unknown_; }
  // Code points clamped to 127.
  ByteSet Bytes() const;

 private:
  bool HighHas(char32_t r) const;

  std::bitset<128> ascii_;
  std::vector<std::pair<char32_t, char32_t>> high_;
  bool unknown_ = false;
};

// \d \s \w by their lowercase letter, and the POSIX names ("alpha"), all
// ASCII-only as in RE2. False for an unknown name.
bool AddPerlClass(char letter, CharClass& out);
bool AddPosixClass(std::string_view name, CharClass& out);

// The bytes (clamped) that a code point can match under case folding: itself
// plus every code point of its simple case-fold orbit.
ByteSet FoldedBytes(char32_t r);

}  // namespace korrin::common::strmatcher
