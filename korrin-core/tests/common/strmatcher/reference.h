#pragma once

// Brute-force models of the matcher groups, for differential tests and the
// fuzzer. They follow the groups' documented results, not their data
// structures: plain string comparisons over every rule, per query.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/strmatcher/ac_automaton.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher::reference {

using Values = std::vector<std::uint32_t>;

// MphMatcherGroup: kinds 0 exact, 1 strict subdomains, 2 domain.
class MphModel {
 public:
  void AddFull(std::string_view p, std::uint32_t v) { Add(p, 0, v); }
  void AddDomain(std::string_view p, std::uint32_t v) { Add(p, 2, v); }

  Values Match(std::string_view input) const {
    Values out = Distinct(input, 0);
    Append(out, Distinct(input, 2));
    for (std::size_t i = 0; i < input.size(); ++i) {  // longest parent first
      if (input[i] != '.') continue;
      std::string_view parent = input.substr(i + 1);
      Append(out, Distinct(parent, 1));
      Append(out, Distinct(parent, 2));
    }
    return out;
  }

 private:
  void Add(std::string_view p, int kind, std::uint32_t v) {
    std::string key = ToLowerSimple(p);
    keys_[key].push_back({kind, v});
    if (!key.empty() && key[0] == '.') keys_[key.substr(1)].push_back({1, v});
  }
  // The values added under key and kind, each once, in insertion order.
  Values Distinct(std::string_view key, int kind) const {
    Values out;
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) return out;
    for (auto [k, v] : it->second) {
      if (k == kind && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
  }
  static void Append(Values& a, const Values& b) { a.insert(a.end(), b.begin(), b.end()); }

  std::map<std::string, std::vector<std::pair<int, std::uint32_t>>> keys_;
};

// ACAutomatonMatcherGroup, over symbol strings (case folded, one symbol for
// every byte outside letters, digits, "-" and ".").
class AcModel {
 public:
  void Add(Type type, std::string_view p, std::uint32_t v) {
    std::string s = Sym(p);
    rules_.push_back({type, s, v});
    AddSuffixes(s);
    if (type == Type::Domain) AddSuffixes(Sym(".") + s);
  }

  Values Match(std::string_view input) const {
    const std::string s = Sym(input);
    std::vector<Values> keywords, suffixes;
    if (auto root = List(Type::Substr, ""); !root.empty()) keywords.push_back(root);
    std::set<std::string> visited;
    bool full = true;
    for (std::size_t i = s.size(); i-- > 0;) {
      std::string_view u = std::string_view(s).substr(i);
      full = full && trie_.count(std::string(u));
      // The automaton stands on the longest prefix of u that is a trie string.
      std::size_t m = u.size();
      while (m > 0 && !trie_.count(std::string(u.substr(0, m)))) --m;
      std::string t(u.substr(0, m));
      for (std::size_t k = m; k-- > 1;) {  // output links: shorter keyword prefixes
        std::string w = t.substr(0, k);
        auto kw = List(Type::Substr, w);
        if (kw.empty()) continue;
        if (!visited.insert(w).second) break;
        keywords.push_back(kw);
      }
      if (m == 0) continue;
      if (auto kw = List(Type::Substr, t); !kw.empty()) keywords.push_back(kw);
      if (full && input[i] == '.') {
        if (auto d = List(Type::Domain, t); !d.empty()) suffixes.push_back(d);
      }
    }
    if (full) {
      if (auto d = List(Type::Domain, s); !d.empty()) suffixes.push_back(d);
      if (auto f = List(Type::Full, s); !f.empty()) suffixes.push_back(f);
    }
    std::vector<Values> all = keywords;
    all.insert(all.end(), suffixes.begin(), suffixes.end());
    Values out;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      out.insert(out.end(), it->begin(), it->end());
    return out;
  }

  static std::string Sym(std::string_view p) {
    std::string s;
    for (char c : p)
      s += static_cast<char>(ACAutomatonMatcherGroup::Symbol(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  struct Rule {
    Type type;
    std::string sym;
    std::uint32_t value;
  };
  void AddSuffixes(const std::string& s) {
    for (std::size_t i = 0; i <= s.size(); ++i) trie_.insert(s.substr(i));
  }
  // The values a trie node holds for one kind, in insertion order. A domain
  // pattern p sits at the node of p and at the node of "." + p.
  Values List(Type type, std::string_view node) const {
    Values out;
    for (const auto& r : rules_) {
      if (r.type != type) continue;
      bool hit = r.sym == node || (type == Type::Domain && Sym(".") + r.sym == node);
      if (hit) out.push_back(r.value);
    }
    return out;
  }

  std::vector<Rule> rules_;
  std::set<std::string> trie_;
};

}  // namespace korrin::common::strmatcher::reference
