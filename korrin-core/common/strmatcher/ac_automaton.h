#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/strmatcher/matchers.h"

namespace korrin::common::strmatcher {

// An Aho-Corasick automaton over reversed patterns, for keywords (and, when
// used alone, exact and domain patterns). Case is folded, and every byte other
// than letters, digits, "-" and "." is one shared symbol, so "a_b" and "a*b"
// are the same input to it.
//
// Add patterns, Build once, then Match from any number of threads. Match
// reports values in this order: the exact values of the whole input, its
// domain values, the domain values of its parent domains (nearest first), then
// the keyword values in reverse order of discovery. A keyword reached through
// an output link reports once per match (the output walk stops at a node it
// has walked, which bounds the work per byte); the node the walk stands on
// reports each time it is reached. The empty keyword matches every input once.
class ACAutomatonMatcherGroup {
 public:
  static constexpr int kSymbols = 39;

  ACAutomatonMatcherGroup();

  void AddFullMatcher(std::string_view pattern, std::uint32_t value);
  // Adds the pattern and the node for "." + pattern. A pattern with a leading
  // "." shares its node with that dotted node, so it also covers the strict
  // subdomains of the name after the dot, as the hash group does.
  void AddDomainMatcher(std::string_view pattern, std::uint32_t value);
  void AddSubstrMatcher(std::string_view pattern, std::uint32_t value);
  // Fills in the failure edges; call after the last add, before any match.
  void Build();

  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;

  std::size_t NodeCount() const { return nodes_.size(); }

  // The symbol of a byte: letters 1-26 (case folded), "-" 27, "." 28,
  // digits 29-38, anything else 0.
  static std::uint8_t Symbol(unsigned char c);

 private:
  struct Node {
    std::array<std::uint32_t, kSymbols> next{};
    std::array<std::uint8_t, kSymbols> edge{};  // 1: trie edge, 0: failure edge
    std::uint32_t fail = 0;   // nearest node on the failure chain with keywords, 0: none
    std::uint32_t match = 0;  // index into values_, 0: none
  };
  struct Value {
    std::array<std::vector<std::uint32_t>, 3> lists;  // by Type: Full, Domain, Substr
  };

  std::uint32_t addNode();
  std::uint32_t addMatchEntry(std::uint32_t node);
  std::uint32_t addPattern(std::uint32_t start, std::string_view pattern, Type type,
                           std::uint32_t value);
  bool HasKeywords(std::uint32_t node) const;

  std::vector<Node> nodes_;
  std::vector<Value> values_;
  std::vector<std::uint32_t> keyword_index_;  // per node, for the output walk's visited set
  std::uint32_t keyword_nodes_ = 0;
};

std::unique_ptr<ACAutomatonMatcherGroup> NewACAutomatonMatcherGroup();

}  // namespace korrin::common::strmatcher
