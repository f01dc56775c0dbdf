#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/regex_prefilter.h"

namespace re2 {
class RE2;
}

namespace korrin::common::strmatcher {

enum class Prefilter { On, Off };

// A regular expression in RE2 syntax (Perl classes, Unicode classes,
// non-greedy operators; "." does not match "\n"; "^" and "$" anchor at the
// ends of the whole input), searched unanchored. Before RE2 runs, a cheap
// pre-filter rejects inputs that cannot match: a guard on the last bytes of
// the input, then the literal strings every match contains.
class RegexMatcher final : public Matcher {
 public:
  RegexMatcher(std::string expr, std::unique_ptr<re2::RE2> re, std::vector<std::string> literals,
               TailGuard guard);
  ~RegexMatcher() override;

  bool Match(std::string_view input) const override;
  std::string Pattern() const override { return expr_; }
  std::string String() const override { return "regexp:" + expr_; }
  strmatcher::Type Type() const override { return Type::Regex; }

  // The pre-filter, for tests and diagnostics.
  const std::vector<std::string>& literals() const { return literals_; }
  const TailGuard& guard() const { return guard_; }
  bool MayMatch(std::string_view input) const { return guard_.MayMatch(input); }

 private:
  std::string expr_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> literals_;
  TailGuard guard_;
};

// Compiles the expression; a syntax error comes back as RE2 words it. With
// Prefilter::Off the matcher runs RE2 alone (for comparisons).
Result<std::shared_ptr<const RegexMatcher>> NewRegexMatcher(std::string_view expr,
                                                            Prefilter prefilter = Prefilter::On);

}  // namespace korrin::common::strmatcher
