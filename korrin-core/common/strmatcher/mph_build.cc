// Build of MphMatcherGroup: records into the arena, then hash placement.

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "common/errors/errors.h"
#include "common/strmatcher/mph_format.h"
#include "common/strmatcher/mph_group.h"

namespace korrin::common::strmatcher {

using namespace mph;  // NOLINT: the format's names

namespace {

// Seeds are stored in level0_ as 16 bits, so a larger one would lose its high bits. Placement thus
// tries up to 65536 seeds per bucket.
constexpr std::uint32_t kMaxSeed = 65535;
// Runs of one key longer than this deduplicate through a hash set.
constexpr std::size_t kLinearDedup = 32;

// Distinct values in order of first appearance.
class DistinctValues {
 public:
  void Add(std::uint32_t v) {
    if (values_.size() < kLinearDedup) {
      if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
      values_.push_back(v);
      // The 32nd distinct value copies all 32 into the set. From then on the set alone decides, so
      // without this copy the earlier values would be taken as new.
      if (values_.size() == kLinearDedup) seen_.insert(values_.begin(), values_.end());
      return;
    }
    if (seen_.insert(v).second) values_.push_back(v);
  }
  const std::vector<std::uint32_t>& Values() const { return values_; }
  void Clear() {
    values_.clear();
    if (!seen_.empty()) seen_.clear();
  }

 private:
  std::vector<std::uint32_t> values_;
  std::unordered_set<std::uint32_t> seen_;
};

}  // namespace

// A non-empty arena_ marks the group as built. writeRecords consumes buf_ and entries_, so a
// failure after it leaves the group spent, and another Build returns kErrBuilt.
error MphMatcherGroup::Build() {
  if (!arena_.empty()) return errors::New(kErrBuilt);
  if (buf_.size() > 0xFFFFFFFFull) return errors::New(kErrTooMany);
  std::vector<std::uint32_t> records = writeRecords();
  if (arena_.size() > kOffsetMask) return errors::New(kErrTooMany);
  std::vector<std::uint64_t> hashes(records.size());
  // The records are written once; a retry recomputes the hashes alone, and place resets its
  // tables. mul_ ends up as the multiplier the tables were made with. A missing seed ends the
  // build without trying another multiplier.
  for (std::uint64_t m : kMultipliers) {
    for (std::size_t i = 0; i < records.size(); ++i)
      hashes[i] = Mix(Hash(recKey(records[i] & kOffsetMask), m));
    mul_ = m;
    switch (place(records, hashes)) {
      case Placed::Ok:
        keys_ = records.size();
        return nullptr;
      case Placed::NoSeed:
        return errors::New(kErrNoSeed);
      case Placed::Collision:
        break;  // equal hashes: the next multiplier may separate them
    }
  }
  return errors::New(kErrCollision);
}

// Entry indices ordered by key bytes (unsigned, a proper prefix first), ties
// by insertion order. The first eight key bytes ride along in the sort array,
// so most comparisons never touch the pattern buffer.
std::vector<std::uint32_t> MphMatcherGroup::SortedByKey() const {
  struct Item {
    std::uint64_t prefix;  // big-endian, zero-padded
    std::uint32_t index;
  };
  std::vector<Item> items(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const mphEntry& e = entries_[i];
    std::uint64_t p = 0;
    // "com" becomes 0x636F6D0000000000. The unsigned cast keeps bytes from 0x80 up from
    // sign-extending over the earlier ones. "a" and "a" plus a zero byte get equal prefixes, which
    // is why the comparison falls back to whole keys.
    for (std::uint32_t j = 0; j < 8; ++j) {
      p = p << 8 | (j < e.n ? static_cast<unsigned char>(buf_[e.off + j]) : 0);
    }
    items[i] = {p, i};
  }
  auto key = [this](std::uint32_t i) {
    return std::string_view(buf_).substr(entries_[i].off, entries_[i].n);
  };
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Equal prefixes, padding included, say nothing about length: compare all.
    int c = key(a.index).compare(key(b.index));
    // std::sort is not stable, so the index keeps equal keys in insertion order, and with it the
    // order in which values are first seen.
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].index;
  return order;
}

std::vector<std::uint32_t> MphMatcherGroup::writeRecords() {
  // When all entries carry one value, it is kept in single_ and the records leave out their value
  // lists.
  multi_ = false;
  if (!entries_.empty()) {
    single_ = entries_[0].value;
    for (const auto& e : entries_) multi_ = multi_ || e.value != single_;
  }
  auto key = [this](const mphEntry& e) { return std::string_view(buf_).substr(e.off, e.n); };
  std::vector<std::uint32_t> order = SortedByKey();

  std::string arena;
  std::vector<std::uint32_t> ids;
  DistinctValues kinds[3];  // per run of one key, reused
  for (std::size_t i = 0; i < order.size();) {
    std::string_view k = key(entries_[order[i]]);
    for (auto& kind : kinds) kind.Clear();
    std::size_t j = i;
    for (; j < order.size() && key(entries_[order[j]]) == k; ++j) {
      const mphEntry& e = entries_[order[j]];
      kinds[e.kind].Add(e.value);
    }
    std::uint32_t id = static_cast<std::uint32_t>(arena.size() & kOffsetMask);
    // 0xFF announces a longer length, so a one-byte length stops at 254. A 300-byte key starts
    // with FF AC 02.
    if (k.size() < 0xFF) {
      arena += static_cast<char>(k.size());
    } else {
      arena += '\xFF';
      PutUvarint(arena, k.size());
    }
    arena += k;
    for (int kind = 0; kind < 3; ++kind) {
      const auto& vs = kinds[kind].Values();
      if (vs.empty()) continue;
      // The flag is set before the lists are skipped, so the kinds survive in single-value groups.
      // A record at offset 10 with kinds 0 and 2 gets id 0xC000000A.
      id |= kKindFlags[kind];
      if (!multi_) continue;
      PutUvarint(arena, vs.size());
      for (std::uint32_t v : vs) PutUvarint(arena, v);
    }
    ids.push_back(id);
    i = j;
  }
  arena += '\0';
  if (ids.empty()) arena += '\0';  // an empty group still has a non-empty arena
  // Swaps, not assignments: assigning an empty string keeps the old buffer.
  std::string().swap(buf_);
  std::vector<mphEntry>().swap(entries_);
  // Copies to shed spare capacity above 1/32 of the size, after the old buffers are released,
  // which lowers peak memory.
  if (arena.capacity() - arena.size() > arena.size() / 32) std::string(arena).swap(arena);
  arena_.swap(arena);
  return ids;
}

MphMatcherGroup::Placed MphMatcherGroup::place(const std::vector<std::uint32_t>& records,
                                               const std::vector<std::uint64_t>& hashes) {
  const std::size_t k = records.size();
  // Buckets average about three records, and slots exceed records by about 1%: 1000 records give
  // 333 buckets and 1010 slots. The minimum of 1 keeps both tables non-empty for an empty group.
  n0_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, k / 3));
  n1_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, k + k / 99));
  level0_.assign(n0_, 0);
  level1_.assign(n1_, 0);
  fp_.assign(n1_, 0);

  // Records listed bucket by bucket, in record order within a bucket.
  std::vector<std::uint32_t> start(n0_ + 1, 0);
  // Counting one place ahead makes the running sum yield start positions: bucket sizes 2, 0, 1
  // become 0, 2, 2, 3, so bucket b spans start[b] to start[b + 1].
  for (std::uint64_t h : hashes) ++start[Bucket(h, n0_) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> members(k);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < k; ++i) members[fill[Bucket(hashes[i], n0_)]++] = i;
  }
  // Largest buckets first, ties by bucket number: a counting sort by size.
  auto size = [&](std::uint32_t b) { return start[b + 1] - start[b]; };
  std::uint32_t largest = 0;
  for (std::uint32_t b = 0; b < n0_; ++b) largest = std::max(largest, size(b));
  std::vector<std::uint32_t> by_size(largest + 2, 0);
  // Large buckets go first, while many slots are free. Sizes 2, 0, 1 give the order 0, 2, 1, which
  // leaves empty buckets at the end, where the placement loop can stop.
  for (std::uint32_t b = 0; b < n0_; ++b) ++by_size[largest - size(b) + 1];
  std::partial_sum(by_size.begin(), by_size.end(), by_size.begin());
  std::vector<std::uint32_t> buckets(n0_);
  for (std::uint32_t b = 0; b < n0_; ++b) buckets[by_size[largest - size(b)]++] = b;

  std::vector<std::uint64_t> occupied((n1_ + 63) / 64, 0);
  auto taken = [&](std::uint32_t s) { return occupied[s / 64] >> (s % 64) & 1; };
  std::vector<std::uint32_t> slots;
  std::vector<std::uint64_t> sorted;
  for (std::uint32_t b : buckets) {
    const std::uint32_t n = size(b);
    if (n == 0) break;
    const std::uint32_t* rec = members.data() + start[b];
    sorted.clear();
    for (std::uint32_t i = 0; i < n; ++i) sorted.push_back(hashes[rec[i]]);
    std::sort(sorted.begin(), sorted.end());
    // Equal hashes land in the same slot under any seed, so searching would be futile. They also
    // share a bucket, so checking within buckets finds them all.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return Placed::Collision;
    bool placed = false;
    for (std::uint32_t seed = 0; seed <= kMaxSeed && !placed; ++seed) {
      slots.clear();
      bool ok = true;
      for (std::uint32_t i = 0; i < n && ok; ++i) {
        std::uint32_t s = Slot(hashes[rec[i]], seed, n1_);
        // A slot must be free of earlier buckets and unused within this one. Nothing is marked
        // until all members fit, so a failed seed needs no undoing.
        ok = !taken(s) && std::find(slots.begin(), slots.end(), s) == slots.end();
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t s = slots[i];
        occupied[s / 64] |= std::uint64_t{1} << (s % 64);
        level1_[s] = records[rec[i]];
        fp_[s] = static_cast<std::uint8_t>(hashes[rec[i]]);
      }
      level0_[b] = static_cast<std::uint16_t>(seed);
      placed = true;
    }
    if (!placed) return Placed::NoSeed;
  }
  return Placed::Ok;
}

}  // namespace korrin::common::strmatcher
