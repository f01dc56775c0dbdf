#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error_value.h"

namespace korrin::common::strmatcher {

// The exact-name and domain patterns of a rule list in one immutable byte
// arena with a two-level minimal perfect hash over the distinct keys. A lookup
// hashes the name in one backward pass and probes once per label boundary.
//
// Patterns are lowercased when added; Match input is compared byte for byte
// (callers pass lowercase names). Match reports the values of the whole
// name's exact, then domain patterns, then those of its parent domains,
// nearest first; a value appears once per kind that matched.
//
// Fill, Build once, then match from any number of threads. A group whose Build
// failed is to be discarded, not matched.
class MphMatcherGroup {
 public:
  MphMatcherGroup() = default;

  // Adding to a built group is a programming error and stops the process.
  void AddFullMatcher(std::string_view pattern, std::uint32_t value);
  void AddDomainMatcher(std::string_view pattern, std::uint32_t value);
  error Build();

  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;

  // Bytes held by the group's own storage (arena, tables, pending patterns).
  std::size_t MemoryBytes() const;
  // Distinct keys once built.
  std::size_t KeyCount() const { return n1_ == 0 ? 0 : keys_; }

 private:
  struct mphEntry {
    std::uint32_t off;
    std::uint32_t value;
    std::uint32_t n;
    std::uint8_t kind;  // 0 exact, 1 strict subdomains, 2 domain
  };

  void add(std::string_view pattern, std::uint8_t kind, std::uint32_t value);
  std::vector<std::uint32_t> SortedByKey() const;
  std::vector<std::uint32_t> writeRecords();
  enum class Placed { Ok, Collision, NoSeed };
  Placed place(const std::vector<std::uint32_t>& records, const std::vector<std::uint64_t>& hashes);
  std::uint32_t lookup(std::uint64_t raw, std::string_view key) const;
  void appendValues(std::vector<std::uint32_t>& out, std::uint32_t r, std::uint32_t mask) const;
  std::string_view recKey(std::uint32_t off, std::size_t* end = nullptr) const;
  std::uint32_t uvarint(std::size_t& pos) const;

  std::string arena_;
  std::vector<std::uint16_t> level0_;
  std::vector<std::uint32_t> level1_;
  std::vector<std::uint8_t> fp_;
  std::uint32_t n0_ = 0;
  std::uint32_t n1_ = 0;
  std::uint64_t mul_ = 0;
  std::uint32_t single_ = 0;
  bool multi_ = false;
  std::size_t keys_ = 0;
  std::string buf_;
  std::vector<mphEntry> entries_;
};

std::unique_ptr<MphMatcherGroup> NewMphMatcherGroup();

}  // namespace korrin::common::strmatcher
