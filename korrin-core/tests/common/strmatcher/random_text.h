/*
 * Turns a stream of small numbers into names, raw inputs and RE2 expressions. Decisions are taken
 * by calls to the Choose function, so the same numbers lead to the same kind of text again. The
 * order of these calls and of the vocabulary entries therefore matters: changing either gives an
 * old seed or stored fuzz input a different meaning. RandomName and RandomInput are free functions
 * without state of their own, while RegexGenerator builds nested expressions by recursion and
 * keeps a counter for group names.
 */
#pragma once

// Random patterns, names and expressions for differential tests and the
// fuzzer. The source of choices is a function returning a number below n, so
// that a seeded engine or fuzz bytes can drive it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::common::strmatcher::testing {

using Choose = std::function<std::uint32_t(std::uint32_t n)>;

// The list must not be empty and choose must keep below its size, because the index is not
// checked. The result refers into the list, so the list has to outlive it; the callers here pass
// static ones. Repeating an entry in a list raises its odds.
template <class T>
const T& Pick(const Choose& choose, const std::vector<T>& from) {
  return from[choose(static_cast<std::uint32_t>(from.size()))];
}

// Labels from a small vocabulary, so that rules and names share suffixes
// often; some uppercase, non-LDH and non-ASCII ones for folding and symbols.
inline std::string RandomName(const Choose& choose, bool pattern) {
  // The empty label yields doubled dots or an empty name. "a_b" and "a*b" differ only in a byte
  // outside letters, digits and hyphen, which the automaton cannot tell apart. The two accented
  // entries are one letter in both cases, for folding beyond ASCII. The last entry needs its
  // length spelled out to keep the NUL.
  static const std::vector<std::string> kLabels = {"a",
                                                   "b",
                                                   "ab",
                                                   "ba",
                                                   "com",
                                                   "cn",
                                                   "x-y",
                                                   "1",
                                                   "www",
                                                   "ex",
                                                   "xe",
                                                   "",
                                                   "a_b",
                                                   "a*b",
                                                   "\xc3\xa9",
                                                   "\xc3\x89",
                                                   "Ab",
                                                   "COM",
                                                   std::string("a\0", 2)};
  std::string out;
  // One name in eight starts with a dot, which as a domain rule stands for strict subdomains. As
  // an example of the whole function, the choices 3, 1, 0, 4, 5 mean no leading dot, two labels,
  // "a", "com" and no trailing dot: "a.com".
  if (choose(8) == 0) out += '.';
  std::uint32_t labels = 1 + choose(4);
  for (std::uint32_t i = 0; i < labels; ++i) {
    // The dot goes in before each label but the first, even when a label is empty, so "a", "" and
    // "b" give "a..b".
    if (i) out += '.';
    const std::string& l = Pick(choose, kLabels);
    // A key ending in NUL hashes like the key without it (a collision the
    // hash group reports), so NUL stays out of patterns.
    if (pattern && l.find('\0') != std::string::npos) {
      // The label was already drawn, so a pattern uses up as many choices as a plain name would,
      // and only the text differs.
      out += "ab";
      continue;
    }
    out += l;
  }
  // One name in sixteen ends in a dot. That changes every suffix of the name, so domain rules
  // without the dot must miss it.
  if (choose(16) == 0) out += '.';
  return out;
}

// Inputs for expressions: short strings over an alphabet that hits case
// folds (k, s and their non-ASCII fold partners), dots, newlines and UTF-8.
inline std::string RandomInput(const Choose& choose) {
  // Beside the fold partners there are a lone \xff, which is never valid UTF-8, the last ASCII
  // byte \x7f and a NUL, given with its length so that it is not lost. "ab" and "foo" are also
  // atoms of the expressions, which makes matches more frequent.
  static const std::vector<std::string> kChars = {"a",
                                                  "b",
                                                  "k",
                                                  "K",
                                                  "s",
                                                  "S",
                                                  ".",
                                                  "-",
                                                  "1",
                                                  "_",
                                                  "\n",
                                                  "\xc3\xa9",
                                                  "\xc3\x89",
                                                  "\xe2\x84\xaa" /* Kelvin */,
                                                  "\xc5\xbf" /* long s */,
                                                  "\xc4\xb1" /* dotless i */,
                                                  "i",
                                                  "I",
                                                  "\xce\xb1",
                                                  "\xff",
                                                  "\x7f",
                                                  std::string("\0", 1),
                                                  "ab",
                                                  "foo",
                                                  "x"};
  std::string out;
  // Between 0 and 11 pieces, so the empty input occurs as well.
  std::uint32_t n = choose(12);
  for (std::uint32_t i = 0; i < n; ++i) out += Pick(choose, kChars);
  return out;
}

// Writes RE2 expressions by following their grammar: alternatives consist of sequences, sequences
// of quantified atoms, and an atom may be a group holding alternatives again. It does not check
// that the result compiles, so a caller must be ready for a refusal, as RandomComposite is when it
// skips the rule.
class RegexGenerator {
 public:
  // Keeps its own copy of the function, but what a lambda captured by reference, such as the
  // random engine in the tests, must outlive the generator.
  explicit RegexGenerator(Choose choose) : choose_(std::move(choose)) {}

  std::string Expression() {
    std::string out;
    // Three of the seven entries are empty, so a good part of the expressions run without flags. A
    // flag group at the front applies to all that follows it, up to a group that changes it.
    static const std::vector<std::string> kPrefix = {"",     "",     "",        "(?i)",
                                                     "(?s)", "(?m)", "(?i)(?m)"};
    out += Pick(choose_, kPrefix);
    // Groups nest at most two deep, as each group passes on one level less.
    out += Alternation(2);
    // End anchors often, so that the tail guard has work.
    static const std::vector<std::string> kSuffix = {"", "", "$", "$", "\\z", "a$", "[^.]*$"};
    // The suffix is added without brackets, so after several alternatives it belongs to the last
    // one: "a|b" with "$" leaves "a" unanchored.
    out += Pick(choose_, kSuffix);
    return out;
  }

 private:
  std::string Alternation(int depth) {
    std::string out = Concat(depth);
    // 0, which spent fuzz input gives forever, must end the loop.
    while (choose_(5) == 1) out += "|" + Concat(depth);
    return out;
  }

  std::string Concat(int depth) {
    std::string out;
    // 0 to 3 parts. A source that gives only zeros yields an empty sequence here, and the whole
    // expression comes out empty.
    std::uint32_t n = choose_(4);
    for (std::uint32_t i = 0; i < n; ++i) out += Quantified(depth);
    return out;
  }

  std::string Quantified(int depth) {
    // The atom is drawn in a statement of its own, which fixes the order of the choices. In a
    // single sum the compiler could draw the quantifier first, and a seed would then mean
    // different expressions on different compilers.
    std::string atom = Atom(depth);
    static const std::vector<std::string> kQuant = {
        "", "", "", "*", "+", "?", "{2}", "{0,2}", "{1,}", "{3,5}", "*?", "+?", "{0}"};
    // The quantifier binds to the last element of the atom: "foo" with "{2}" is "foo{2}", which
    // matches "fooo". Groups are repeated as a whole because they bring their own brackets.
    return atom + Pick(choose_, kQuant);
  }

  std::string Atom(int depth) {
    // Covers literals, escapes, quoted text, classes, Unicode properties and anchors, with a few
    // spellings that parsers easily get wrong: "]" as the first member of a class, "-" as the
    // last, and braces that form no repeat, such as "a{,2}". Neighbouring atoms can also join into
    // new syntax: "{", "1" and "}" in a row make "{1}", which at the start of an expression has
    // nothing to repeat and is refused.
    static const std::vector<std::string> kAtoms = {"a",
                                                    "b",
                                                    "k",
                                                    "s",
                                                    "K",
                                                    "S",
                                                    "i",
                                                    "ab",
                                                    "foo",
                                                    "\\.",
                                                    "-",
                                                    "1",
                                                    "_",
                                                    "\xc3\xa9",
                                                    "\xe2\x84\xaa",
                                                    "\xc5\xbf",
                                                    "\xc4\xb1",
                                                    ".",
                                                    "\\n",
                                                    "\\x{212a}",
                                                    "\\x7f",
                                                    "\\C",
                                                    "\\Qa.b\\E",
                                                    "\\Q\\\\E",
                                                    "[a-c]",
                                                    "[^.]",
                                                    "[^a-z]",
                                                    "[[:alpha:]]",
                                                    "[[:^digit:]]",
                                                    "[]a]",
                                                    "[^]a]",
                                                    "[a-]",
                                                    "[k-s]",
                                                    "[\\x{100}-\\x{2200}]",
                                                    "[^\\x00-\\x{10FFFF}]",
                                                    "[^\\x00-\\x7e]",
                                                    "[\\x{80}-\\x{10FFFF}]",
                                                    "\\d",
                                                    "\\w",
                                                    "\\s",
                                                    "\\W",
                                                    "\\D",
                                                    "\\S",
                                                    "\\pL",
                                                    "\\p{Greek}",
                                                    "\\PL",
                                                    "\\p{^Latin}",
                                                    "[\\pL\\d]",
                                                    "[^\\pL]",
                                                    "[^\\W]",
                                                    "[\\x{212a}]",
                                                    "[^\\x{17f}]",
                                                    "^",
                                                    "$",
                                                    "\\A",
                                                    "\\z",
                                                    "\\b",
                                                    "\\B",
                                                    "a{,2}",
                                                    "{",
                                                    "}"};
    if (depth > 0) {
      // Five of the eight outcomes open a group and the other three fall through to the plain
      // atoms. At depth 0 this choice is not drawn at all, which ends the recursion.
      switch (choose_(8)) {
        case 0:
          return "(" + Alternation(depth - 1) + ")";
        case 1:
          return "(?:" + Alternation(depth - 1) + ")";
        case 2:
          return "(?i:" + Alternation(depth - 1) + ")";
        case 3:
          // RE2 refuses an expression with two groups of one name. Each group takes a fresh
          // number, so the names differ even where one named group contains another.
          return "(?P<n" + std::to_string(group_++) + ">" + Alternation(depth - 1) + ")";
        case 4:
          // Turns case folding off inside the group, so parts of an expression under "(?i)" can
          // become case-sensitive again.
          return "(?-i:" + Alternation(depth - 1) + ")";
        default:
          break;
      }
    }
    return Pick(choose_, kAtoms);
  }

  Choose choose_;
  // Goes on counting from one expression to the next, so names are unique for the life of the
  // generator and not just within one expression.
  int group_ = 0;
};

}  // namespace korrin::common::strmatcher::testing
