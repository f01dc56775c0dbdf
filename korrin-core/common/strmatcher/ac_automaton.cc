/*
 * Matches exact, domain and keyword patterns in one walk over the input, from its last byte to its
 * first. The Add methods store patterns reversed in a trie through addPattern, Build turns the
 * missing edges into failure transitions, and Match and MatchAny then follow one table entry per
 * byte. Adding has to end before Build: addPattern reads a zero in next as a missing child, and
 * Build overwrites those zeros. Matching writes no member, since its position, flag and visited
 * bits are locals.
 */
#include "common/strmatcher/ac_automaton.h"

#include <span>

#include "common/strmatcher/simple_group.h"

namespace korrin::common::strmatcher {
namespace {

constexpr std::array<std::uint8_t, 256> MakeSymbols() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = static_cast<std::uint8_t>(c - 'a' + 1);
    t[c - 32] = t[c];
  }
  t['-'] = 27;
  t['.'] = 28;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0' + 29);
  return t;
}
constexpr auto kSymbolOf = MakeSymbols();

constexpr std::size_t kFull = static_cast<std::size_t>(Type::Full);
constexpr std::size_t kDomain = static_cast<std::size_t>(Type::Domain);
constexpr std::size_t kSubstr = static_cast<std::size_t>(Type::Substr);

using List = std::span<const std::uint32_t>;

// Suffix lists go behind the keyword lists so that the reversed merge reports exact and domain
// values ahead of keywords. With no list or a single one there is nothing to merge.
std::vector<std::uint32_t> Combine(const std::vector<List>& keywords,
                                   const std::vector<List>& suffixes) {
  if (keywords.empty() && suffixes.empty()) return {};
  if (keywords.size() + suffixes.size() == 1) {
    List only = keywords.empty() ? suffixes[0] : keywords[0];
    return {only.begin(), only.end()};
  }
  std::vector<List> all = keywords;
  all.insert(all.end(), suffixes.begin(), suffixes.end());
  return CompositeMatchesReverse(all);
}

}  // namespace

std::uint8_t ACAutomatonMatcherGroup::Symbol(unsigned char c) { return kSymbolOf[c]; }

ACAutomatonMatcherGroup::ACAutomatonMatcherGroup() {
  nodes_.emplace_back();   // root
  values_.emplace_back();  // sentinel: 0 means no entry
}

std::unique_ptr<ACAutomatonMatcherGroup> NewACAutomatonMatcherGroup() {
  return std::make_unique<ACAutomatonMatcherGroup>();
}

std::uint32_t ACAutomatonMatcherGroup::addNode() {
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t ACAutomatonMatcherGroup::addMatchEntry(std::uint32_t node) {
  values_.emplace_back();
  nodes_[node].match = static_cast<std::uint32_t>(values_.size() - 1);
  return nodes_[node].match;
}

std::uint32_t ACAutomatonMatcherGroup::addPattern(std::uint32_t start, std::string_view pattern,
                                                  Type type, std::uint32_t value) {
  std::uint32_t node = start;
  for (auto it = pattern.rbegin(); it != pattern.rend(); ++it) {
    std::uint8_t s = kSymbolOf[static_cast<unsigned char>(*it)];
    // Zero can mean "no child" because the root is never a child. Patterns that end alike share
    // these nodes.
    if (nodes_[node].next[s] == 0) {
      std::uint32_t child = addNode();  // may move nodes_
      nodes_[node].next[s] = child;
      nodes_[node].edge[s] = 1;
    }
    node = nodes_[node].next[s];
  }
  std::uint32_t entry = nodes_[node].match;
  if (entry == 0) entry = addMatchEntry(node);
  values_[entry].lists[static_cast<std::size_t>(type)].push_back(value);
  return node;
}

void ACAutomatonMatcherGroup::AddFullMatcher(std::string_view pattern, std::uint32_t value) {
  addPattern(0, pattern, Type::Full, value);
}

void ACAutomatonMatcherGroup::AddDomainMatcher(std::string_view pattern, std::uint32_t value) {
  // For "example.com" the value sits on the node for the name itself and on the one for
  // ".example.com". Match reads the first at the end of the input and the second at a dot, as in
  // "a.example.com".
  std::uint32_t n = addPattern(0, pattern, Type::Domain, value);
  addPattern(n, ".", Type::Domain, value);
}

void ACAutomatonMatcherGroup::AddSubstrMatcher(std::string_view pattern, std::uint32_t value) {
  addPattern(0, pattern, Type::Substr, value);
}

bool ACAutomatonMatcherGroup::HasKeywords(std::uint32_t node) const {
  std::uint32_t m = nodes_[node].match;
  return node != 0 && m != 0 && !values_[m].lists[kSubstr].empty();
}

void ACAutomatonMatcherGroup::Build() {
  std::vector<std::uint32_t> link(nodes_.size(), 0);  // failure link per node
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (int s = 0; s < kSymbols; ++s) {
    if (nodes_[0].edge[s]) queue.push_back(nodes_[0].next[s]);
  }
  // Breadth-first order matters: the failure node f is shallower than c, so its row of next is
  // already complete and can be copied for missing edges. The root's children keep link 0;
  // otherwise they would become their own failure nodes.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t c = queue[head];
    std::uint32_t f = link[c];
    for (int s = 0; s < kSymbols; ++s) {
      std::uint32_t t = nodes_[f].next[s];
      if (!nodes_[c].edge[s]) {
        nodes_[c].next[s] = t;
        continue;
      }
      std::uint32_t child = nodes_[c].next[s];
      queue.push_back(child);
      link[child] = t;
      // Skips failure nodes without keywords, so output walks visit keyword nodes alone. With
      // keywords "cab" and "a", the node for "ab" gets the node of "a" as fail, while the node for
      // "cab" gets 0.
      nodes_[child].fail = HasKeywords(t) ? t : nodes_[t].fail;
    }
  }
  keyword_index_.assign(nodes_.size(), 0);
  keyword_nodes_ = 0;
  for (std::uint32_t n = 1; n < nodes_.size(); ++n) {
    if (HasKeywords(n)) keyword_index_[n] = keyword_nodes_++;
  }
}

std::vector<std::uint32_t> ACAutomatonMatcherGroup::Match(std::string_view input) const {
  std::vector<List> keywords, suffixes;
  const Value& root = values_[nodes_[0].match];
  if (nodes_[0].match != 0 && !root.lists[kSubstr].empty())
    keywords.emplace_back(root.lists[kSubstr]);
  std::vector<std::uint64_t> visited;  // allocated on the first output walk
  std::uint32_t node = 0;
  bool full = true;
  for (std::size_t i = input.size(); i-- > 0;) {
    std::uint8_t s = kSymbolOf[static_cast<unsigned char>(input[i])];
    // Tested before node moves. Once a failure edge is taken, the bytes read no longer form a path
    // from the root, and full stays false.
    full = full && nodes_[node].edge[s] == 1;
    node = nodes_[node].next[s];
    const Node& cur = nodes_[node];
    for (std::uint32_t o = cur.fail; o != 0; o = nodes_[o].fail) {
      if (visited.empty()) visited.assign((keyword_nodes_ + 63) / 64, 0);
      std::uint32_t k = keyword_index_[o];
      if (visited[k / 64] >> (k % 64) & 1) break;  // so is the rest of its chain
      visited[k / 64] |= std::uint64_t{1} << (k % 64);
      keywords.emplace_back(values_[nodes_[o].match].lists[kSubstr]);
    }
    if (node != 0 && cur.match != 0) {
      const Value& v = values_[cur.match];
      if (!v.lists[kSubstr].empty()) keywords.emplace_back(v.lists[kSubstr]);
      // The dot marks a label boundary. Without this test "myexample.com" would match the domain
      // "example.com" when the walk passes that name's own node.
      if (full && input[i] == '.' && !v.lists[kDomain].empty())
        suffixes.emplace_back(v.lists[kDomain]);
    }
  }
  // The whole input is a trie path here. Exact values are pushed last because the merge reverses
  // the lists. Empty input arrives with node still at the root.
  if (full && nodes_[node].match != 0) {
    const Value& v = values_[nodes_[node].match];
    if (!v.lists[kDomain].empty()) suffixes.emplace_back(v.lists[kDomain]);
    if (!v.lists[kFull].empty()) suffixes.emplace_back(v.lists[kFull]);
  }
  return Combine(keywords, suffixes);
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view input) const {
  if (nodes_[0].match != 0 && !values_[nodes_[0].match].lists[kSubstr].empty()) return true;
  std::uint32_t node = 0;
  bool full = true;
  for (std::size_t i = input.size(); i-- > 0;) {
    std::uint8_t s = kSymbolOf[static_cast<unsigned char>(input[i])];
    full = full && nodes_[node].edge[s] == 1;
    node = nodes_[node].next[s];
    const Node& cur = nodes_[node];
    if (cur.fail != 0) return true;
    if (node != 0 && cur.match != 0) {
      const Value& v = values_[cur.match];
      if (!v.lists[kSubstr].empty()) return true;
      if (full && input[i] == '.' && !v.lists[kDomain].empty()) return true;
    }
  }
  // A keyword entry would have returned true earlier, so an entry found here holds an exact or
  // domain value for the whole input.
  return full && nodes_[node].match != 0;
}

}  // namespace korrin::common::strmatcher
