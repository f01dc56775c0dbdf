/*
 * Stores lowercased exact and domain patterns and finds the values that apply to a name, by
 * hashing into tables that point at one byte arena. Adding only queues text in buf_ and entries_,
 * while matching reads the arena and the tables, so a build has to come between the two. Match and
 * MatchAny roll one hash from the last byte to the first and call lookup at each dot and once for
 * the whole name. lookup returns a word that holds kind flags and an arena offset, and
 * appendValues turns it into values.
 */
#include "common/strmatcher/mph_group.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/strmatcher/mph_format.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher {

using namespace mph;  // NOLINT: the format's names

namespace {

// Remembered parent-domain records; most names have a handful of labels.
constexpr std::size_t kInlineSuffixes = 16;

[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "panic: %s\n", msg);
  std::fflush(stderr);
  std::abort();
}

// The first 16 records go to inline_ and later ones to more_. n_ stops at 16, so it still tells
// whether the list is empty, and inline_ is read only below n_.
class SuffixList {
 public:
  void Push(std::uint32_t r) {
    if (n_ < kInlineSuffixes) {
      inline_[n_++] = r;
    } else {
      more_.push_back(r);
    }
  }
  bool Empty() const { return n_ == 0; }
  // From the last pushed (the longest suffix) to the first.
  template <class F>
  void ForEachReverse(F f) const {
    for (auto it = more_.rbegin(); it != more_.rend(); ++it) f(*it);
    for (std::size_t i = n_; i-- > 0;) f(inline_[i]);
  }

 private:
  std::uint32_t inline_[kInlineSuffixes];
  std::size_t n_ = 0;
  std::vector<std::uint32_t> more_;
};

}  // namespace

std::unique_ptr<MphMatcherGroup> NewMphMatcherGroup() {
  return std::make_unique<MphMatcherGroup>();
}

void MphMatcherGroup::AddFullMatcher(std::string_view pattern, std::uint32_t value) {
  add(pattern, 0, value);
}

void MphMatcherGroup::AddDomainMatcher(std::string_view pattern, std::uint32_t value) {
  add(pattern, 2, value);
}

void MphMatcherGroup::add(std::string_view pattern, std::uint8_t kind, std::uint32_t value) {
  // A non-empty arena_ is the mark of a built group.
  if (!arena_.empty()) Fatal(kErrBuilt);
  auto off = static_cast<std::uint32_t>(buf_.size());
  bool ascii = true;
  for (char c : pattern) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {  // the common case, lowercased in place
    for (char c : pattern) buf_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  } else {
    buf_ += ToLowerSimple(pattern);
  }
  // Measured after lowercasing, which may change the byte length of a non-ASCII pattern.
  auto n = static_cast<std::uint32_t>(buf_.size() - off);
  entries_.push_back({off, value, n, kind});
  // ".example.com" also stands for the strict subdomains of "example.com".
  if (n > 0 && buf_[off] == '.') entries_.push_back({off + 1, value, n - 1, 1});
}

std::string_view MphMatcherGroup::recKey(std::uint32_t off, std::size_t* end) const {
  std::size_t pos = off;
  std::size_t len = static_cast<unsigned char>(arena_[pos++]);
  // 0xFF is an escape: the length then follows as a varint, and pos moves on to the first key
  // byte.
  if (len == 0xFF) len = uvarint(pos);
  if (end) *end = pos + len;
  return std::string_view(arena_).substr(pos, len);
}

// Reads seven bits per byte, low group first, until a byte without the high bit: 0xAC 0x02 gives
// 44 + (2 << 7) = 300. It stops after five bytes or at the arena's end and leaves pos behind the
// last byte read.
std::uint32_t MphMatcherGroup::uvarint(std::size_t& pos) const {
  std::uint64_t v = 0;
  for (int shift = 0; pos < arena_.size() && shift < 35; shift += 7) {
    auto b = static_cast<unsigned char>(arena_[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t MphMatcherGroup::lookup(std::uint64_t raw, std::string_view key) const {
  std::uint64_t h = Mix(raw);
  std::uint32_t s = Slot(h, level0_[Bucket(h, n0_)], n1_);
  // The one-byte fingerprint turns away many absent keys before the arena is touched. Different
  // keys can share slot and fingerprint, so the full comparison below is still needed.
  if (fp_[s] != static_cast<std::uint8_t>(h)) return 0;
  std::uint32_t r = level1_[s];
  if (r == 0) return 0;
  std::size_t off = r & kOffsetMask;
  auto len = static_cast<unsigned char>(arena_[off]);
  if (len < 0xFF) {
    // Short keys: the stored length byte is the whole length field.
    if (len != key.size() || std::memcmp(arena_.data() + off + 1, key.data(), len) != 0) return 0;
    return r;
  }
  return recKey(static_cast<std::uint32_t>(off)) == key ? r : 0;
}

void MphMatcherGroup::appendValues(std::vector<std::uint32_t>& out, std::uint32_t r,
                                   std::uint32_t mask) const {
  // Without multi_, each matched kind stands for the same value, single_, and no list is decoded.
  if (!multi_) {
    for (std::uint32_t flag : kKindFlags) {
      if (r & mask & flag) out.push_back(single_);
    }
    return;
  }
  std::size_t pos;
  recKey(r & kOffsetMask, &pos);
  for (std::uint32_t flag : kKindFlags) {
    if (!(r & flag)) continue;
    std::uint32_t count = uvarint(pos);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t v = uvarint(pos);
      // Values of an unwanted kind are decoded too, because the lists lie back to back and pos
      // must reach the next one.
      if (mask & flag) out.push_back(v);
    }
  }
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view input) const {
  if (n1_ == 0) return {};
  SuffixList parents;
  std::uint64_t h = 0;
  for (std::size_t i = input.size(); i-- > 0;) {
    if (input[i] == '.') {
      // Here h covers just the bytes after the dot, so the dot may be mixed in only after the
      // probe. For "a.b.com" the probes are "com", "b.com" and last the whole name.
      std::uint32_t r = lookup(h, input.substr(i + 1));
      if (r & (kFlagDomain | kFlagStrict)) parents.Push(r);
    }
    h = h * mul_ + static_cast<unsigned char>(input[i]);
  }
  std::uint32_t whole = lookup(h, input);
  // The strict flag of whole is ignored, since a name is not its own subdomain. When only a parent
  // matched, whole adds nothing below.
  if (!(whole & (kFlagExact | kFlagDomain)) && parents.Empty()) return {};
  std::vector<std::uint32_t> out;
  appendValues(out, whole, kFlagExact | kFlagDomain);
  parents.ForEachReverse([&](std::uint32_t r) { appendValues(out, r, kFlagDomain | kFlagStrict); });
  return out;
}

bool MphMatcherGroup::MatchAny(std::string_view input) const {
  if (n1_ == 0) return false;
  std::uint64_t h = 0;
  for (std::size_t i = input.size(); i-- > 0;) {
    if (input[i] == '.' && (lookup(h, input.substr(i + 1)) & (kFlagDomain | kFlagStrict)))
      return true;
    h = h * mul_ + static_cast<unsigned char>(input[i]);
  }
  return (lookup(h, input) & (kFlagExact | kFlagDomain)) != 0;
}

std::size_t MphMatcherGroup::MemoryBytes() const {
  return sizeof(*this) + arena_.capacity() + level0_.capacity() * sizeof(std::uint16_t) +
         level1_.capacity() * sizeof(std::uint32_t) + fp_.capacity() + buf_.capacity() +
         entries_.capacity() * sizeof(mphEntry);
}

}  // namespace korrin::common::strmatcher
