/*
 * Derives two necessary conditions for a match from a parsed regular expression: strings it must
 * contain and bytes it can end with. CollectLiterals gathers the strings from the parts that every
 * match passes through. TailBuilder walks the tree from right to left, tracks how far from the
 * input's end the walked part can begin, and collects the bytes possible at each distance. Both
 * may be looser than the expression but never stricter, or matches would be lost.
 */
#include "common/strmatcher/regex_prefilter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "common/strmatcher/regex_charclass.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher {
namespace {

void CollectLiterals(const RegexNode& n, std::vector<std::string>& out) {
  switch (n.op) {
    case RegexOp::Literal: {
      // A folded literal can appear in another case, so its text is not required. Leaving a
      // literal out only weakens the filter.
      if (n.fold || n.runes.find(U'\uFFFD') != std::u32string::npos) return;
      std::string text;
      for (char32_t r : n.runes) AppendRune(text, r);
      out.push_back(std::move(text));
      return;
    }
    case RegexOp::Repeat:
      // One copy is enough to require the text: "(ab){2,3}" gives "ab" once, and a minimum of 0
      // gives nothing.
      if (n.min >= 1) CollectLiterals(n.subs[0], out);
      return;
    case RegexOp::Capture:
    case RegexOp::Plus:
      CollectLiterals(n.subs[0], out);
      return;
    case RegexOp::Concat:
      for (const auto& s : n.subs) CollectLiterals(s, out);
      return;
    // Alternatives and optional parts end here, since a match can do without any one of them.
    default:
      return;
  }
}

// Where the walked right part of a match can begin, in bytes from the end.
struct TailWalk {
  std::uint8_t positions = 0;  // bit d: distance d
  bool beyond = false;         // some path is 8 or more bytes from the end
  bool unanchored = false;     // some path has not passed an end-of-text anchor

  bool Dead() const { return positions == 0 && !beyond && !unanchored; }
  TailWalk Union(const TailWalk& o) const {
    return {static_cast<std::uint8_t>(positions | o.positions), beyond || o.beyond,
            unanchored || o.unanchored};
  }
  friend bool operator==(const TailWalk&, const TailWalk&) = default;
};

class TailBuilder {
 public:
  TailGuard Finish(const RegexNode& root) {
    TailWalk start;
    start.unanchored = true;
    TailWalk end = Walk(root, start);
    // A path without an end anchor lets any bytes follow the match, and a stopped walk has
    // incomplete sets; both give the guard that allows everything.
    if (end.unanchored || stopped_) return {};
    if (end.positions != 0) {
      // Bytes before the earliest start of a match are arbitrary.
      for (int d = std::countr_zero(end.positions); d < 8; ++d) sets_[d] = ByteSet::Full();
    }
    if (end.positions != 0 || end.beyond) rest_ = ByteSet::Full();
    // Distances whose set equals rest_ are dropped from the far end. "com$" leaves tail = {m},
    // {o}, {c} and no rest, while "^com$" has an empty rest, so a fourth byte is rejected.
    std::size_t k = sets_.size();
    while (k > 0 && sets_[k - 1] == rest_) --k;
    TailGuard g;
    g.tail.assign(sets_.begin(), sets_.begin() + static_cast<std::ptrdiff_t>(k));
    if (!rest_.IsFull()) g.rest = rest_;
    return g;
  }

 private:
  // Called once per repetition round, which bounds the work of nested counts.
  bool Charge() {
    if (++steps_ > kTailGuardMaxSteps) stopped_ = true;
    return !stopped_;
  }

  // Puts one character to the left of each tracked position. At distance 0, a set with the
  // non-ASCII mark also marks distances 1 to 3 and yields starts 1 to 4; an ASCII set yields start
  // 1 alone. Unanchored paths record no bytes, as their distance is unknown.
  TailWalk Step(const TailWalk& s, const ByteSet& set) {
    if (s.beyond) rest_.Or(set);
    // A non-ASCII character spans 1-4 bytes, all counted as 127.
    int width = set.Has(ByteSet::kNonASCII) ? 4 : 1;
    TailWalk out;
    out.beyond = s.beyond;
    out.unanchored = s.unanchored;
    for (int d = 0; d < 8; ++d) {
      if (!(s.positions >> d & 1)) continue;
      sets_[d].Or(set);
      for (int j = 1; j <= width; ++j) {
        int e = d + j;
        if (e <= 7) {
          out.positions |= static_cast<std::uint8_t>(1u << e);
          if (j < width) sets_[e].Add(ByteSet::kNonASCII);
        } else {
          out.beyond = true;
          if (j < width) rest_.Add(ByteSet::kNonASCII);
        }
      }
    }
    return out;
  }

  // Repeats sub at most n more times (n < 0: unbounded) until a fixed point.
  TailWalk Repeat(const RegexNode& sub, TailWalk s, long n) {
    while (n != 0) {
      if (!Charge()) return s;
      TailWalk next = s.Union(Walk(sub, s));
      if (next == s) break;
      s = next;
      if (n > 0) --n;
    }
    return s;
  }

  TailWalk Walk(const RegexNode& n, TailWalk s) {
    if (stopped_ || s.Dead()) return s;
    switch (n.op) {
      case RegexOp::Literal:
        for (auto it = n.runes.rbegin(); it != n.runes.rend(); ++it) {
          ByteSet set;
          if (n.fold) {
            set = FoldedBytes(*it);
          } else {
            set.Add(ByteSet::Clamp(*it));
          }
          s = Step(s, set);
        }
        return s;
      case RegexOp::CharClass:
        return Step(s, n.set);
      case RegexOp::AnyChar:
        return Step(s, ByteSet::Full());
      case RegexOp::BeginText:
        // The empty state returned below would hide that this path never passed an end anchor, and
        // the guard would then be too strict. Stopping drops the guard instead.
        if (s.unanchored) stopped_ = true;
        return {};
      case RegexOp::NoMatch:
        return {};
      case RegexOp::EndText: {
        TailWalk out;
        // Only a path already at the end, or one with no anchor yet, can satisfy the anchor; paths
        // that have bytes to their right die.
        out.positions = (s.unanchored || (s.positions & 1)) ? 1 : 0;
        return out;
      }
      case RegexOp::Capture:
        return Walk(n.subs[0], s);
      case RegexOp::Star:
        return Repeat(n.subs[0], s, -1);
      case RegexOp::Plus:
        return Repeat(n.subs[0], Walk(n.subs[0], s), -1);
      case RegexOp::Quest:
        return Repeat(n.subs[0], s, 1);
      case RegexOp::Repeat:
        // The required copies come first, then the optional ones: {2,5} walks two and then allows
        // up to three more.
        for (int i = 0; i < n.min; ++i) {
          if (!Charge()) return s;
          s = Walk(n.subs[0], s);
        }
        return Repeat(n.subs[0], s, n.max < 0 ? -1 : n.max - n.min);
      case RegexOp::Concat:
        for (auto it = n.subs.rbegin(); it != n.subs.rend(); ++it) s = Walk(*it, s);
        return s;
      case RegexOp::Alternate: {
        TailWalk out;
        // Branches start from the same state but share sets_, so "(ab|cd)$" also lets "ad" through
        // to RE2.
        for (const auto& b : n.subs) out = out.Union(Walk(b, s));
        return out;
      }
      // Treating these conditions as met can only admit more inputs.
      default:  // empty match, line anchors, word boundaries
        return s;
    }
  }

  std::array<ByteSet, 8> sets_{};
  // Bytes possible at distance 8 or more, which are not told apart.
  ByteSet rest_;
  bool stopped_ = false;
  unsigned steps_ = 0;
};

}  // namespace

bool TailGuard::MayMatch(std::string_view input) const {
  std::size_t n = input.size();
  // Without rest, an input shorter than tail is checked only as far as it goes: "om" passes the
  // guard of "com$" and is left to RE2.
  std::size_t check = rest ? n : std::min(tail.size(), n);
  for (std::size_t d = 0; d < check; ++d) {
    std::uint8_t b = ByteSet::Clamp(static_cast<unsigned char>(input[n - 1 - d]));
    const ByteSet& set = d < tail.size() ? tail[d] : *rest;
    if (!set.Has(b)) return false;
  }
  return true;
}

std::vector<std::string> RequiredLiterals(const RegexNode& root) {
  std::vector<std::string> out;
  CollectLiterals(root, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

TailGuard BuildTailGuard(const RegexNode& root) { return TailBuilder().Finish(root); }

}  // namespace korrin::common::strmatcher
