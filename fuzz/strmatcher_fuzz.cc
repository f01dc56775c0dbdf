// Builds small matcher groups from fuzz input and checks every answer against
// brute-force models: the hash group, the keyword automaton, regular
// expressions (against plain RE2) and the composite. The input is a stream of
// choices that drives the rule and name generators, with raw byte slices mixed
// in for patterns, names and expressions the generators would not write.

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/strmatcher/ac_automaton.h"
#include "common/strmatcher/mph_format.h"
#include "common/strmatcher/mph_group.h"
#include "common/strmatcher/mph_value_matcher.h"
#include "common/strmatcher/regex_matcher.h"
#include "common/strmatcher/simple_group.h"
#include "tests/common/strmatcher/random_text.h"
#include "tests/common/strmatcher/reference.h"

namespace sm = korrin::common::strmatcher;

namespace {

constexpr std::uint32_t kMaxRules = 24;
constexpr std::uint32_t kMaxRegexes = 4;
constexpr std::uint32_t kMaxQueries = 24;
constexpr std::uint32_t kMaxRaw = 24;

// Every decision of a run is drawn from this one cursor, so the same bytes always replay the same
// rules and queries. Reordering or adding draws changes what existing inputs mean.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Reads just enough bytes to cover n, at most three, and reduces them modulo n: n = 25 takes one
  // byte, and 30 gives 5; n = 300 takes two. For n of 0 or 1 it consumes nothing.
  std::uint32_t Choose(std::uint32_t n) {
    if (n <= 1) return 0;
    std::uint32_t v = 0;
    for (std::uint32_t span = 1; span < n && span < (1u << 24); span <<= 8) v = v << 8 | Byte();
    return v % n;
  }
  // Draws a length of 0 to 24 first. Input that runs out shortens the string instead of padding it
  // with zeros.
  std::string Raw() {
    std::uint32_t n = Choose(kMaxRaw + 1);
    std::string out;
    for (std::uint32_t i = 0; i < n && pos_ < size_; ++i) out += static_cast<char>(Byte());
    return out;
  }
  bool Done() const { return pos_ >= size_; }

 private:
  // Past the end it yields 0, so every later choice becomes 0 rather than reading outside the
  // input.
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "strmatcher_fuzz: %s on input \"%s\"\n", what, input.c_str());
  std::abort();
}

void Check(bool ok, const char* what, const std::string& input) {
  if (!ok) Fail(what, input);
}

// A collision is only allowed when two distinct keys really share all hashes.
bool KeysCollide(const std::vector<std::string>& patterns) {
  std::vector<std::string> keys;
  for (const auto& p : patterns) {
    std::string k = sm::ToLowerSimple(p);
    keys.push_back(k);
    // A pattern with a leading dot counts twice: ".a.com" gives both ".a.com" and "a.com".
    if (!k.empty() && k[0] == '.') keys.push_back(k.substr(1));
  }
  // With at most 24 rules there are at most 48 keys, so comparing all pairs stays cheap.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      // Repeated rules give equal keys, which do not excuse a failed build.
      if (keys[i] == keys[j]) continue;
      bool all = true;
      for (std::uint64_t m : sm::mph::kMultipliers) {
        all = all && sm::mph::Hash(keys[i], m) == sm::mph::Hash(keys[j], m);
      }
      if (all) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  sm::testing::Choose choose = [&in](std::uint32_t n) { return in.Choose(n); };
  sm::testing::RegexGenerator gen(choose);
  re2::RE2::Options opts;
  // Raw slices are often invalid expressions, and RE2 would log each one.
  opts.set_log_errors(false);

  sm::MphMatcherGroup mph;
  sm::reference::MphModel mph_model;
  std::vector<std::string> mph_patterns;
  sm::ACAutomatonMatcherGroup ac;
  sm::reference::AcModel ac_model;
  sm::SimpleMatcherGroup regexes;
  std::vector<std::pair<std::unique_ptr<re2::RE2>, std::uint32_t>> plain;
  auto composite = sm::NewMphValueMatcher();
  // Holds only the Substr rules, because the composite reports keyword hits separately from Full
  // and Domain hits; ac_model holds all three kinds.
  sm::reference::AcModel composite_keywords;

  std::uint32_t rules = 1 + in.Choose(kMaxRules);
  std::uint32_t regex_count = 0;
  for (std::uint32_t v = 0; v < rules && !in.Done(); ++v) {
    auto type = static_cast<sm::Type>(in.Choose(4));
    if (type == sm::Type::Regex) {
      // Expressions that fail to compile use up this quota too. The value v still advances, so
      // skipped rules leave gaps in the values.
      if (regex_count++ >= kMaxRegexes) continue;
      std::string expr = in.Choose(2) ? gen.Expression() : in.Raw();
      auto m = sm::NewRegexMatcher(expr);
      auto re = std::make_unique<re2::RE2>(expr, opts);
      Check(m.ok() == re->ok(), "regex compiles differently from RE2", expr);
      if (!m.ok()) continue;
      regexes.AddMatcher(*m, v);
      composite->Add(*m, v);
      plain.emplace_back(std::move(re), v);
      continue;
    }
    // A draw of 0 out of three takes raw bytes; the other two take a generated name.
    std::string p = in.Choose(3) ? sm::testing::RandomName(choose, true) : in.Raw();
    if (auto d = sm::ToDomain(p); d.ok()) {
      for (char c : *d)
        Check(c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'),
              "ToDomain left a non-LDH byte", p);
    }
    auto matcher = sm::New(type, p);
    // Literal patterns have no syntax to violate, so even empty or binary ones must be accepted.
    Check(matcher.ok(), "New refused a literal pattern", p);
    composite->Add(*matcher, v);
    ac_model.Add(type, p, v);
    if (type == sm::Type::Full) {
      mph.AddFullMatcher(p, v);
      mph_model.AddFull(p, v);
      ac.AddFullMatcher(p, v);
    } else if (type == sm::Type::Domain) {
      mph.AddDomainMatcher(p, v);
      mph_model.AddDomain(p, v);
      ac.AddDomainMatcher(p, v);
    } else {
      ac.AddSubstrMatcher(p, v);
      composite_keywords.Add(type, p, v);
    }
    if (type != sm::Type::Substr) mph_patterns.push_back(p);
  }

  korrin::error mph_err = mph.Build();
  korrin::error composite_err = composite->Build();
  // Both received the same Full and Domain rules, so they must succeed or fail together.
  Check((mph_err == nullptr) == (composite_err == nullptr), "composite build differs", "");
  if (mph_err) {
    // A genuine collision ends the run quietly, before any query touches an unbuilt group.
    Check(KeysCollide(mph_patterns), "hash group build failed without a collision",
          mph_err->Error());
    return 0;
  }
  ac.Build();

  for (std::uint32_t q = 0; q < kMaxQueries && !in.Done(); ++q) {
    std::uint32_t how = in.Choose(3);
    std::string name = how == 0 ? in.Raw()
                                : (how == 1 ? sm::testing::RandomName(choose, false)
                                            : sm::testing::RandomInput(choose));
    // Results are compared as whole sequences, so order and repeats count, not just which rules
    // hit.
    auto want_mph = mph_model.Match(name);
    Check(mph.Match(name) == want_mph, "hash group result", name);
    Check(mph.MatchAny(name) == !want_mph.empty(), "hash group MatchAny", name);
    auto want_ac = ac_model.Match(name);
    Check(ac.Match(name) == want_ac, "automaton result", name);
    Check(ac.MatchAny(name) == !want_ac.empty(), "automaton MatchAny", name);
    sm::reference::Values want_re;
    for (const auto& [re, v] : plain) {
      // The search is unanchored: "b" matches "abc". Values come out in rule order because plain
      // was filled that way.
      if (re2::RE2::PartialMatch(name, *re)) want_re.push_back(v);
    }
    Check(regexes.Match(name) == want_re, "regex group result", name);
    Check(regexes.MatchAny(name) == !want_re.empty(), "regex group MatchAny", name);
    // The composite answers in the order hash group, keywords, regexes, not by rule number. If
    // Substr rule 0, Full rule 1 and Regex rule 2 all match, the expected result is 1, 0, 2.
    auto want = want_mph;
    auto kw = composite_keywords.Match(name);
    want.insert(want.end(), kw.begin(), kw.end());
    want.insert(want.end(), want_re.begin(), want_re.end());
    Check(composite->Match(name) == want, "composite result", name);
    Check(composite->MatchAny(name) == !want.empty(), "composite MatchAny", name);
  }
  return 0;
}
