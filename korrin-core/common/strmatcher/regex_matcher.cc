/*
 * Compiles regular expressions with RE2 and puts two cheap checks before each search.
 * NewRegexMatcher derives both checks from its own parse of the expression, and Match runs them
 * before RE2. They may only reject inputs that cannot match, since RE2 never sees what they turn
 * away.
 */
#include "common/strmatcher/regex_matcher.h"

#include <re2/re2.h>

#include "common/errors/errors.h"

namespace korrin::common::strmatcher {

RegexMatcher::RegexMatcher(std::string expr, std::unique_ptr<re2::RE2> re,
                           std::vector<std::string> literals, TailGuard guard)
    : expr_(std::move(expr)),
      re_(std::move(re)),
      literals_(std::move(literals)),
      guard_(std::move(guard)) {}

// Defined here because the header only declares re2::RE2, and unique_ptr needs the complete type
// to delete it.
RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::Match(std::string_view input) const {
  if (!guard_.MayMatch(input)) return false;
  // Checks presence alone, not order or position, so passing proves no match.
  for (const auto& lit : literals_) {
    if (input.find(lit) == std::string_view::npos) return false;
  }
  return re2::RE2::PartialMatch(input, *re_);
}

Result<std::shared_ptr<const RegexMatcher>> NewRegexMatcher(std::string_view expr,
                                                            Prefilter prefilter) {
  re2::RE2::Options opts;
  // Syntax errors go back to the caller instead of the log.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (!re->ok()) return errors::New(re->error());
  std::vector<std::string> literals;
  TailGuard guard;
  if (prefilter == Prefilter::On) {
    // RE2 accepted the text; a tree this parser cannot build just means no filter.
    if (auto tree = ParseRegex(expr)) {
      literals = RequiredLiterals(*tree);
      guard = BuildTailGuard(*tree);
    }
  }
  return std::make_shared<const RegexMatcher>(std::string(expr), std::move(re), std::move(literals),
                                              std::move(guard));
}

}  // namespace korrin::common::strmatcher
