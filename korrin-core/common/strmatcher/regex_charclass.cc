/*
 * Holds character classes as an ASCII bitmap plus a list of non-ASCII ranges, and reduces them to
 * the byte sets that the pre-filter works on. Named classes are read from tables of range pairs
 * and added through AddRange. Folding and negation work on the full class and must come before
 * Bytes, which merges all non-ASCII members into one mark.
 */
#include "common/strmatcher/regex_charclass.h"

#include <algorithm>

namespace korrin::common::strmatcher {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// The only non-ASCII code points whose case-fold orbits hold ASCII letters.
constexpr char32_t kKelvin = 0x212A;  // K k
constexpr char32_t kLongS = 0x17F;    // S s

struct Named {
  std::string_view name;
  std::string_view ranges;  // pairs of bytes lo, hi
};

// Here "s" is tab to newline, form feed to carriage return, and space. It leaves out vertical tab,
// which the POSIX "space" below includes.
constexpr Named kPerl[] = {{"d", "09"}, {"s", "\t\n\f\r  "}, {"w", "09AZ__az"}};
constexpr Named kPosix[] = {
    {"alnum", "09AZaz"},
    {"alpha", "AZaz"},
    {"ascii", std::string_view("\x00\x7F", 2)},
    {"blank", "\t\t  "},
    {"cntrl", std::string_view("\x00\x1F\x7F\x7F", 4)},
    {"digit", "09"},
    {"graph", "!~"},
    {"lower", "az"},
    {"print", " ~"},
    {"punct", "!/:@[`{~"},
    {"space", "\t\r  "},
    {"upper", "AZ"},
    {"word", "09AZ__az"},
    {"xdigit", "09AFaf"},
};

// Adds to what out already holds; an unknown name leaves it unchanged.
template <std::size_t N>
bool AddNamed(const Named (&table)[N], std::string_view name, CharClass& out) {
  for (const auto& n : table) {
    if (n.name != name) continue;
    for (std::size_t i = 0; i + 1 < n.ranges.size(); i += 2) {
      out.AddRange(static_cast<unsigned char>(n.ranges[i]),
                   static_cast<unsigned char>(n.ranges[i + 1]));
    }
    return true;
  }
  return false;
}

}  // namespace

// Splits the range at 0x80: 'z' to 0x100 sets the bits from 'z' to 0x7F and stores 0x80 to 0x100.
// The stored ranges may overlap and are in no order.
void CharClass::AddRange(char32_t lo, char32_t hi) {
  for (char32_t c = lo; c <= hi && c < 0x80; ++c) ascii_.set(c);
  if (hi >= 0x80) high_.emplace_back(std::max<char32_t>(lo, 0x80), hi);
}

void CharClass::FoldClosure() {
  bool k = ascii_['k'] || ascii_['K'] || HighHas(kKelvin);
  bool s = ascii_['s'] || ascii_['S'] || HighHas(kLongS);
  for (char32_t c = 'A'; c <= 'Z'; ++c) {
    if (ascii_[c] || ascii_[c + 32]) ascii_.set(c).set(c + 32);
  }
  // The loop above pairs ASCII letters only, so a class holding just U+212A gets its "k" and "K"
  // here.
  if (k) {
    AddRange('k', 'k');
    AddRange('K', 'K');
    AddRange(kKelvin, kKelvin);
  }
  if (s) {
    AddRange('s', 's');
    AddRange('S', 'S');
    AddRange(kLongS, kLongS);
  }
}

bool CharClass::HighHas(char32_t r) const {
  return std::any_of(high_.begin(), high_.end(),
                     [r](auto p) { return p.first <= r && r <= p.second; });
}

// Sweeps the sorted ranges, with next as the first code point not yet covered. Ranges 0x100-0x1FF
// and 0x180-0x2FF leave 0x80-0xFF and 0x300-0x10FFFF. Sorting is required, and comparing hi + 1
// with next handles overlaps.
void CharClass::Negate() {
  ascii_.flip();
  std::sort(high_.begin(), high_.end());
  std::vector<std::pair<char32_t, char32_t>> out;
  char32_t next = 0x80;
  for (auto [lo, hi] : high_) {
    if (lo > next) out.emplace_back(next, lo - 1);
    if (hi + 1 > next) next = hi + 1;
  }
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  high_ = std::move(out);
}

ByteSet CharClass::Bytes() const {
  ByteSet set;
  for (int c = 0; c < 128; ++c) {
    if (ascii_[c]) set.Add(static_cast<std::uint8_t>(c));
  }
  if (!high_.empty() || unknown_) set.Add(ByteSet::kNonASCII);
  return set;
}

bool AddPerlClass(char letter, CharClass& out) {
  return AddNamed(kPerl, std::string_view(&letter, 1), out);
}

bool AddPosixClass(std::string_view name, CharClass& out) { return AddNamed(kPosix, name, out); }

// For 'k' this gives "k", "K" and the non-ASCII mark, because U+212A folds to the same letter; for
// 'a' it gives just "a" and "A".
ByteSet FoldedBytes(char32_t r) {
  CharClass c;
  c.AddRange(r, r);
  c.FoldClosure();
  return c.Bytes();
}

}  // namespace korrin::common::strmatcher
