/*
 * Turns a regular expression into a RegexNode tree by recursive descent. ParseBody walks the text
 * of one group: it reads an atom, lets ParseQuantifier wrap it, and stores it until a '|' or the
 * group's end joins the stored items into a branch. ParseGroup calls ParseBody again for what lies
 * between parentheses. The steps share one read position and the ok_ flag; a failure clears the
 * flag, the loops stop on it, and Run then returns nothing instead of a partial tree.
 */
#include "common/strmatcher/regex_syntax.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <map>
#include <string>
#include <utility>

#include "common/strmatcher/regex_charclass.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// RE2 refuses deeper nesting; the bound keeps the recursion short either way.
constexpr int kMaxDepth = 1000;

// Holds what changes the tree. ParseGroup also accepts s and U, but they leave no mark here.
struct Flags {
  bool fold = false;
  bool multiline = false;
};

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The -1 for other characters lets callers use one call as both test and conversion.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one expression: ok_ is never set back to true and pos_ never moves backwards.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<RegexNode> Run() {
    RegexNode n = ParseBody(Flags{}, 0);
    // A ')' without an opening partner stops ParseBody but leaves ok_ set, so "a)b" is caught by
    // the position alone, 1 out of 3.
    if (!ok_ || pos_ != s_.size()) return std::nullopt;
    return n;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  bool Fail() {
    ok_ = false;
    return false;
  }

  // Callers rule out the end first, as DecodeRune reads the byte at pos_ unchecked. The 0 returned
  // for invalid UTF-8 is dropped with the rest of the tree.
  char32_t NextRune() {
    char32_t r = 0;
    std::size_t n = DecodeRune(s_, pos_, r);
    if (n == 0) {
      Fail();
      pos_ = s_.size();
      return 0;
    }
    pos_ += n;
    return r;
  }

  static RegexNode Literal(char32_t r, const Flags& f) {
    RegexNode n;
    n.op = RegexOp::Literal;
    // Folding is dropped for characters such as digits: (?i)k8s yields a folding k, an exact 8 and
    // a folding s, which Concat keeps as three nodes. Any non-ASCII rune counts as a letter here.
    bool letter = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80;
    n.fold = f.fold && letter;
    n.runes.push_back(r);
    return n;
  }

  static RegexNode Simple(RegexOp op) {
    RegexNode n;
    n.op = op;
    return n;
  }

  static RegexNode FromClass(const CharClass& cb) {
    if (cb.Empty()) return Simple(RegexOp::NoMatch);
    RegexNode n;
    n.op = RegexOp::CharClass;
    n.set = cb.Bytes();
    return n;
  }

  // Adjacent literals of the same case mode become one literal string.
  static RegexNode Concat(std::vector<RegexNode> items) {
    std::vector<RegexNode> out;
    for (auto& it : items) {
      if (!out.empty() && it.op == RegexOp::Literal && out.back().op == RegexOp::Literal &&
          out.back().fold == it.fold) {
        out.back().runes += it.runes;
      } else {
        out.push_back(std::move(it));
      }
    }
    // In "a|" the second branch has no items and becomes EmptyMatch, so a Concat node has at least
    // two children.
    if (out.empty()) return Simple(RegexOp::EmptyMatch);
    if (out.size() == 1) return std::move(out[0]);
    RegexNode n;
    n.op = RegexOp::Concat;
    n.subs = std::move(out);
    return n;
  }

  RegexNode ParseBody(Flags flags, int depth);
  bool ParseGroup(Flags& flags, int depth, std::vector<RegexNode>& items);
  bool ParseQuantifier(RegexNode& atom);
  RegexNode ParseAtom(const Flags& flags);
  RegexNode ParseEscape(const Flags& flags, std::vector<RegexNode>& items, bool& none);
  bool ParseEscapeRune(char32_t& r);
  bool ParseClassEscape(char c, const Flags& flags, CharClass& out);
  bool ParseUnicodeClass(const Flags& flags, CharClass& out);
  RegexNode ParseClass(const Flags& flags);

  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  std::map<std::string, std::bitset<128>> probed_;  // Unicode classes seen in this expression
};

RegexNode Parser::ParseBody(Flags flags, int depth) {
  if (depth > kMaxDepth) {
    Fail();
    return {};
  }
  std::vector<RegexNode> branches;
  std::vector<RegexNode> items;
  // The ')' is left unread for ParseGroup, which checks for it and consumes it.
  while (ok_ && !AtEnd() && Peek() != ')') {
    char c = Peek();
    // Flags carry over the bar: in "a(?i)b|c" the c folds too.
    if (c == '|') {
      ++pos_;
      branches.push_back(Concat(std::move(items)));
      items.clear();
      continue;
    }
    RegexNode atom;
    if (c == '(') {
      std::size_t before = items.size();
      if (!ParseGroup(flags, depth, items)) continue;  // a flag group, or failure
      if (items.size() == before) continue;
      // ParseGroup appended the group's node to items; it is taken back out so that a quantifier
      // can wrap the whole group.
      atom = std::move(items.back());
      items.pop_back();
    } else if (c == '\\') {
      bool none = false;
      atom = ParseEscape(flags, items, none);
      if (none) continue;
    } else {
      atom = ParseAtom(flags);
    }
    // A literal atom is still a single rune here, unless it came from a group, which is why "ab*"
    // repeats b alone; Concat joins neighbours later. Stacked quantifiers nest, with the last one
    // outermost.
    while (ok_ && ParseQuantifier(atom)) {
    }
    items.push_back(std::move(atom));
  }
  branches.push_back(Concat(std::move(items)));
  if (branches.size() == 1) return std::move(branches[0]);
  RegexNode n;
  n.op = RegexOp::Alternate;
  n.subs = std::move(branches);
  return n;
}

// Parses "(" ... ")" into items; a bare flag group "(?i)" changes flags for
// the rest of the enclosing group and yields nothing (returns false).
bool Parser::ParseGroup(Flags& flags, int depth, std::vector<RegexNode>& items) {
  ++pos_;  // "("
  // A copy, so that (?i:x) affects x alone; the bare form writes it back to flags.
  Flags inner = flags;
  bool capture = true;
  if (!AtEnd() && Peek() == '?') {
    ++pos_;
    // The name of a named group is skipped, since the tree has no field for it.
    if (s_.substr(pos_).starts_with("P<") || s_.substr(pos_).starts_with("<")) {
      std::size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return Fail();
      pos_ = close + 1;
    } else {
      capture = false;
      bool neg = false, any = false;
      while (true) {
        if (AtEnd()) return Fail();
        char c = s_[pos_++];
        if (c == 'i' || c == 'm' || c == 's' || c == 'U') {
          any = true;
          if (c == 'i') inner.fold = !neg;
          if (c == 'm') inner.multiline = !neg;
        } else if (c == '-') {
          if (neg) return Fail();
          // The minus applies to the letters after it: (?i-m) turns fold on and multiline off.
          neg = true;
        } else if (c == ')') {
          if (!any) return Fail();
          flags = inner;
          return false;
        } else if (c == ':') {
          break;
        } else {
          return Fail();
        }
      }
    }
  }
  RegexNode sub = ParseBody(inner, depth + 1);
  if (!ok_ || AtEnd() || Peek() != ')') return Fail();
  ++pos_;
  if (capture) {
    RegexNode n;
    n.op = RegexOp::Capture;
    n.subs.push_back(std::move(sub));
    items.push_back(std::move(n));
  } else {
    // A non-capturing group adds no node of its own, so (?:ab)c can merge into the single literal
    // "abc".
    items.push_back(std::move(sub));
  }
  return true;
}

// Returning false leaves atom and pos_ untouched, so a brace that is no counter, as in "a{,5}", is
// read next by ParseAtom as a literal.
bool Parser::ParseQuantifier(RegexNode& atom) {
  if (AtEnd()) return false;
  char c = Peek();
  RegexNode n;
  if (c == '*' || c == '+' || c == '?') {
    n.op = c == '*' ? RegexOp::Star : (c == '+' ? RegexOp::Plus : RegexOp::Quest);
    ++pos_;
  } else if (c == '{') {
    // "{n}", "{n,}" or "{n,m}"; anything else is a literal brace.
    std::size_t p = pos_ + 1;
    // Needs one to five digits. The limit keeps v at 99999 or less; a sixth digit makes the call
    // fail, and the brace is then taken literally.
    auto number = [&](int& v) {
      std::size_t start = p;
      v = 0;
      while (p < s_.size() && IsDigit(s_[p]) && p - start < 5) v = v * 10 + (s_[p++] - '0');
      return p > start && (p >= s_.size() || !IsDigit(s_[p]));
    };
    int lo = 0, hi = 0;
    if (!number(lo)) return false;
    // "{3}" gives min 3 and max 3, "{3,}" gives 3 and -1, and "{3,5}" gives 3 and 5.
    hi = lo;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      if (p < s_.size() && s_[p] == '}') {
        hi = -1;
      } else if (!number(hi)) {
        return false;
      }
    }
    if (p >= s_.size() || s_[p] != '}') return false;
    // A well-formed counter with reversed bounds, such as {5,3}, ends the parse instead of falling
    // back to a literal brace.
    if (hi != -1 && hi < lo) return Fail();
    pos_ = p + 1;
    n.op = RegexOp::Repeat;
    n.min = lo;
    n.max = hi;
  } else {
    return false;
  }
  if (!AtEnd() && Peek() == '?') ++pos_;  // non-greedy: same language
  n.subs.push_back(std::move(atom));
  atom = std::move(n);
  return true;
}

RegexNode Parser::ParseAtom(const Flags& flags) {
  char c = Peek();
  switch (c) {
    case '.':
      ++pos_;
      return Simple(RegexOp::AnyChar);
    case '^':
      ++pos_;
      return Simple(flags.multiline ? RegexOp::BeginLine : RegexOp::BeginText);
    case '$':
      ++pos_;
      return Simple(flags.multiline ? RegexOp::EndLine : RegexOp::EndText);
    case '[':
      return ParseClass(flags);
    // Reached when a quantifier has nothing to repeat, as in "*a" or "a|*".
    case '*':
    case '+':
    case '?':
    case '|':
    case ')':
      Fail();
      return {};
    default:
      return Literal(NextRune(), flags);
  }
}

// An escape outside a class. \Q...\E pushes all but its last literal into
// items and returns the last, so that a quantifier binds to it alone.
RegexNode Parser::ParseEscape(const Flags& flags, std::vector<RegexNode>& items, bool& none) {
  if (pos_ + 1 >= s_.size()) {
    Fail();
    return {};
  }
  char c = s_[pos_ + 1];
  switch (c) {
    case 'A':
      pos_ += 2;
      return Simple(RegexOp::BeginText);
    case 'z':
      pos_ += 2;
      return Simple(RegexOp::EndText);
    case 'b':
      pos_ += 2;
      return Simple(RegexOp::WordBoundary);
    case 'B':
      pos_ += 2;
      return Simple(RegexOp::NoWordBoundary);
    case 'C':
      pos_ += 2;
      return Simple(RegexOp::AnyChar);
    // Without \E the quoted text runs to the end. For \Qa.b\E* this stores a and a literal '.',
    // then returns b, so the star repeats b alone.
    case 'Q': {
      pos_ += 2;
      std::size_t end = s_.find("\\E", pos_);
      std::string_view text = s_.substr(pos_, end == std::string_view::npos ? s_.npos : end - pos_);
      pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      std::vector<RegexNode> lits;
      for (std::size_t i = 0; i < text.size();) {
        char32_t r = 0;
        std::size_t n = DecodeRune(text, i, r);
        if (n == 0) {
          Fail();
          return {};
        }
        lits.push_back(Literal(r, flags));
        i += n;
      }
      // \Q\E quotes nothing, and none tells ParseBody that there is no atom to store.
      if (lits.empty()) {
        none = true;
        return {};
      }
      RegexNode last = std::move(lits.back());
      lits.pop_back();
      for (auto& l : lits) items.push_back(std::move(l));
      return last;
    }
    default:
      break;
  }
  // From here pos_ must still be at the backslash, because ParseClassEscape and ParseEscapeRune
  // step over it themselves.
  CharClass cb;
  if (std::string_view("dDsSwWpP").find(c) != std::string_view::npos) {
    if (!ParseClassEscape(c, flags, cb)) {
      Fail();
      return {};
    }
    return FromClass(cb);
  }
  char32_t r = 0;
  if (!ParseEscapeRune(r)) {
    Fail();
    return {};
  }
  return Literal(r, flags);
}

// A one-character escape at pos_ ("\\" included).
bool Parser::ParseEscapeRune(char32_t& r) {
  ++pos_;  // "\\"
  if (AtEnd()) return Fail();
  char c = s_[pos_++];
  if (IsOctal(c)) {
    // A lone \1-\7 would be a backreference, which RE2 refuses.
    if (c != '0' && (AtEnd() || !IsOctal(Peek()))) return Fail();
    r = static_cast<char32_t>(c - '0');
    // Takes up to three octal digits in total: for \123, r goes 1, 10, 83, which is 'S'.
    for (int i = 0; i < 2 && !AtEnd() && IsOctal(Peek()); ++i) r = r * 8 + (s_[pos_++] - '0');
    return true;
  }
  if (c == 'x') {
    if (AtEnd()) return Fail();
    r = 0;
    if (Peek() == '{') {
      ++pos_;
      int digits = 0;
      while (!AtEnd() && HexValue(Peek()) >= 0) {
        r = r * 16 + static_cast<char32_t>(HexValue(s_[pos_++]));
        // Tested after each digit, so r is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits. The digit count bounds a run of leading zeros.
        if (++digits > 8 || r > kMaxRune) return Fail();
      }
      if (digits == 0 || AtEnd() || Peek() != '}') return Fail();
      ++pos_;
      return true;
    }
    // Without braces exactly two digits are needed: \x41 gives 4, then 65, while \x4 followed by a
    // non-digit fails.
    for (int i = 0; i < 2; ++i) {
      if (AtEnd() || HexValue(Peek()) < 0) return Fail();
      r = r * 16 + static_cast<char32_t>(HexValue(s_[pos_++]));
    }
    return true;
  }
  switch (c) {
    case 'a':
      r = 7;
      return true;
    case 'f':
      r = 12;
      return true;
    case 't':
      r = 9;
      return true;
    case 'n':
      r = 10;
      return true;
    case 'r':
      r = 13;
      return true;
    case 'v':
      r = 11;
      return true;
    default:
      break;
  }
  auto u = static_cast<unsigned char>(c);
  // Escaped ASCII punctuation stands for itself. Setting bit 0x20 maps upper case onto lower case,
  // so one range test covers both, and letters or digits not handled above are refused.
  if (u < 0x80 && !IsDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
    r = u;
    return true;
  }
  return Fail();
}

// \d \D \s \S \w \W \p.. \P.. with pos_ at the backslash.
bool Parser::ParseClassEscape(char c, const Flags& flags, CharClass& out) {
  if (c == 'p' || c == 'P') return ParseUnicodeClass(flags, out);
  pos_ += 2;
  CharClass e;
  char lower = static_cast<char>(c | 0x20);
  AddPerlClass(lower, e);
  // Folding must come before negation; done afterwards, it could bring back characters that the
  // negation had removed.
  if (flags.fold) e.FoldClosure();
  if (c != lower) e.Negate();
  out.Merge(e);
  return true;
}

// \pX, \p{Name}, \p{^Name} and the \P forms. The ASCII members come from RE2
// itself, so its tables decide; the non-ASCII part is taken as non-empty.
bool Parser::ParseUnicodeClass(const Flags& flags, CharClass& out) {
  std::size_t start = pos_;
  pos_ += 2;
  if (AtEnd()) return Fail();
  if (Peek() == '{') {
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return Fail();
    pos_ = close + 1;
  } else {
    NextRune();
    if (!ok_) return false;
  }
  // The \P or ^ stays in the text, so RE2 does the negation. The prefix also gives folded and
  // exact forms separate entries in probed_, which spares compiling a repeated class again.
  std::string text = flags.fold ? "(?i)" : "";
  text += s_.substr(start, pos_ - start);
  auto it = probed_.find(text);
  if (it == probed_.end()) {
    // Latin-1 mode parses (and case-folds) the same, but compiles the table
    // to single bytes: far smaller than the UTF-8 program.
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingLatin1);
    RE2 re(text, opts);
    if (!re.ok()) return Fail();
    std::bitset<128> bits;
    for (int b = 0; b < 128; ++b) {
      char ch = static_cast<char>(b);
      // The explicit length of one lets the NUL byte be probed like the others.
      if (RE2::FullMatch(std::string_view(&ch, 1), re)) bits.set(b);
    }
    it = probed_.emplace(std::move(text), bits).first;
  }
  CharClass e;
  e.SetASCII(it->second);
  e.SetUnknown();
  out.Merge(e);
  return true;
}

RegexNode Parser::ParseClass(const Flags& flags) {
  ++pos_;  // "["
  CharClass cb;
  bool neg = false;
  if (!AtEnd() && Peek() == '^') {
    neg = true;
    ++pos_;
  }
  // A ']' in first place is a member, also after '^': "[]a]" holds ']' and 'a'.
  bool first = true;
  while (ok_) {
    if (AtEnd()) {
      Fail();
      return {};
    }
    char c = Peek();
    if (c == ']' && !first) {
      ++pos_;
      break;
    }
    first = false;
    if (c == '[' && s_.substr(pos_).starts_with("[:")) {
      // For "[:alpha:]" starting at 0, close is 7, the name is the 5 bytes from 2, and reading
      // goes on at 9. With no ":]" ahead, the '[' is taken below as an ordinary member.
      std::size_t close = s_.find(":]", pos_ + 2);
      if (close != std::string_view::npos) {
        std::string_view name = s_.substr(pos_ + 2, close - pos_ - 2);
        bool negated = name.starts_with('^');
        if (negated) name.remove_prefix(1);
        CharClass e;
        if (!AddPosixClass(name, e)) {
          Fail();
          return {};
        }
        if (flags.fold) e.FoldClosure();
        if (negated) e.Negate();
        cb.Merge(e);
        pos_ = close + 2;
        continue;
      }
    }
    char32_t lo = 0;
    if (c == '\\') {
      if (pos_ + 1 < s_.size() &&
          std::string_view("dDsSwWpP").find(s_[pos_ + 1]) != std::string_view::npos) {
        // The callee has already cleared ok_, so a bare return is enough.
        if (!ParseClassEscape(s_[pos_ + 1], flags, cb)) return {};
        continue;
      }
      if (!ParseEscapeRune(lo)) return {};
    } else {
      lo = NextRune();
    }
    char32_t hi = lo;
    // A '-' just before ']' is no range: "[a-]" adds a, then reads the '-' as a member on the next
    // turn.
    if (pos_ + 1 < s_.size() && Peek() == '-' && s_[pos_ + 1] != ']') {
      ++pos_;
      if (Peek() == '\\') {
        if (!ParseEscapeRune(hi)) return {};
      } else {
        hi = NextRune();
      }
      if (hi < lo) {
        Fail();
        return {};
      }
    }
    CharClass e;
    e.AddRange(lo, hi);
    // Each range is folded before the final negation: (?i)[^a] must exclude both a and A.
    if (flags.fold) e.FoldClosure();
    cb.Merge(e);
  }
  // Negated once, after the members are merged. Negating them one by one would make [^ab] allow b
  // through the part for a.
  if (neg) cb.Negate();
  return FromClass(cb);
}

}  // namespace

std::optional<RegexNode> ParseRegex(std::string_view expr) { return Parser(expr).Run(); }

}  // namespace korrin::common::strmatcher
